#include "app/run.hpp"

int main(int argc, char** argv) { return vexora_studio::run(argc, argv); }
