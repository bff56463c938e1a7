#!/usr/bin/python3
# A Qt window with one multi-line text field, for a desktop that tells no client which window is
# in front (mutter): it writes its text to the file named on the command line after every change
# and creates "<file>.focused" once the field has the keyboard focus.

import os
import sys

from PyQt5.QtWidgets import QApplication, QTextEdit

out = sys.argv[1]


def write(path, text):
    # Whole or not at all: the test never reads half a write.
    with open(path + ".part", "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(path + ".part", path)


class Field(QTextEdit):
    def focusInEvent(self, event):
        super().focusInEvent(event)
        write(out + ".focused", "yes")


app = QApplication(sys.argv[:1])
field = Field()
field.setAcceptRichText(False)
field.textChanged.connect(lambda: write(out, field.toPlainText()))
field.resize(600, 300)
field.show()
field.setFocus()
sys.exit(app.exec_())
