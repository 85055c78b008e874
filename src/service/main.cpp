// The service program. Start-up grows here as the runtime lands.
int main() { return 0; }
