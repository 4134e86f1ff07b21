/*
 * Starts the shared daemon frame with orvendel's profile and returns its result.
 */
#include "frame/startup.h"
#include "orvendel/profile.h"

int main(int argc, char** argv) { return frame::run(Orvendel::profile(), argc, argv); }
