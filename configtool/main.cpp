// The configuration program's start.
#include "configtool/COstrapanel.h"

// The one application object.
COstrapanel theApp;

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
