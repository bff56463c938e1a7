// Nothing of its own: the program exists to build the test binaries' precompiled header.
