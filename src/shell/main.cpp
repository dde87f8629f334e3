// The process entry: everything happens in the start sequence, which never returns.
#include "shell/app_main.hpp"
#include "shell/commands.hpp"

int main(int argc, char** argv) { tesk::app::run_app(argc, argv, tesk::app::invoke_handler); }
