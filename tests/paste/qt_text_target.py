#!/usr/bin/python3
# A Qt window with one multi-line text field that has the focus; every change of its text is
# written to the file named on the command line, so a test reads what arrived from the outside.
# The window is titled "bereit" once it is shown.

import os
import sys

from PyQt5.QtWidgets import QApplication, QTextEdit

out = sys.argv[1]
app = QApplication(sys.argv[:1])
field = QTextEdit()
field.setAcceptRichText(False)
field.setWindowTitle("bereit")
field.resize(600, 300)


def written():
    # Whole or not at all: the test never reads half a write.
    partial = out + ".part"
    with open(partial, "w", encoding="utf-8", newline="") as f:
        f.write(field.toPlainText())
    os.replace(partial, out)


field.textChanged.connect(written)
field.show()
field.activateWindow()
field.setFocus()
sys.exit(app.exec_())
