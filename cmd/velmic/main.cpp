// Placeholder front end; replaced by the full command line.
int main() { return 0; }
