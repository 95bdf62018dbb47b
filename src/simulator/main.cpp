// Entry point of kelvox: builds the fixed tables, parses the command line and
// runs one command.
#include <cstdio>

int main() {
    std::puts("kelvox");
    return 0;
}
