// Placeholder until the busy-system benchmark lands.
int main() { return 0; }
