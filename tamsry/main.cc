/*
 * Hands tamsry's profile to the shared frame, whose result becomes the exit status.
 */
#include "frame/startup.h"
#include "tamsry/profile.h"

int main(int argc, char** argv) { return frame::run(Tamsry::profile(), argc, argv); }
