/*
 * Hands control to AppKit's application main, returning its exit status.
 */
#include "sys/app/application.h"

int main(int argc, char** argv) { return sys::NSApplicationMain(argc, argv); }
