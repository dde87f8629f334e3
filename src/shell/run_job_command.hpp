// The command that hands one PDF job to the engine and answers its reply as JSON text.
#pragma once

#include "platform/webapp/model.hpp"

namespace tesk::app {

void cmd_run_pdf_job(webapp::CommandRequest& req);

}  // namespace tesk::app
