/*
 * Prints the program's name and a line break, then exits with 0.
 */
#include <cstdio>
int main() { std::puts("postgauge"); }
