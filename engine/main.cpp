#include "engine/engine.h"

int main(int argc, char** argv) { return avcore::EngineMain(argc, argv); }
