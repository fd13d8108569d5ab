#include "app/entry.h"

int main(int argc, char** argv) { tavrin::helperMain(argc, argv); }
