// The process entry: everything happens in the start sequence, which never returns.
#include "app_main.hpp"
#include "commands.hpp"

int main(int argc, char** argv) { tesk::app::run_app(argc, argv, tesk::app::invoke_handler); }
