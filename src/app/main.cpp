#include "app/entry.h"

int main(int argc, char** argv) { return brae::app::Main(argc, argv); }
