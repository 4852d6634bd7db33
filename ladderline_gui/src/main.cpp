/*
 * Hands the command line to `run`; once that returns, the process ends with status 0.
 */
#include "app.hpp"

int main(int argc, char** argv) { ladderline::gui::run(argc, argv); }
