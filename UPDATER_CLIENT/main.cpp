#include "UPDATER_CLIENT/startup.h"
#include "conf/settings.h"

int main(int argc, char** argv) { return startup::run(argc, argv, conf::build::ROUTE_OUTPUT); }
