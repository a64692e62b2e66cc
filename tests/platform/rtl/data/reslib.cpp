// A static library that carries a resource but no code anybody calls: its
// resource must still reach the programs that link it.
int QuorvelTestResourceLibrary = 0;
