// A program with a stamped version note, for the file version tests.
int main() { return 0; }
