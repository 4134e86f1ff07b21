/*
 * Hands quenlow's profile to the shared daemon frame, whose result becomes the exit status.
 */
#include "frame/startup.h"
#include "quenlow/profile.h"

int main(int argc, char** argv) { return frame::run(Quenlow::profile(), argc, argv); }
