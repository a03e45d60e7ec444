// Entry point of the headless program.
int main() { return 0; }
