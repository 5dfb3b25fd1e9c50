// Builds the precompiled headers that every test program reuses; the program itself has no tests.
