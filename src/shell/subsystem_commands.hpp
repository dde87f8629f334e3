// Entry points of the commands whose bodies live in the subsystem folders above the shell,
// declared here so the command table can bind them without including a higher layer.
#pragma once

#include <string_view>

#include <tesk/json.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::files {

void cmd_save_file(webapp::CommandRequest& req);
void cmd_save_in_place(webapp::CommandRequest& req);
void cmd_read_file_handle(webapp::CommandRequest& req);
void cmd_read_opened_pdf(webapp::CommandRequest& req);
void cmd_same_file(webapp::CommandRequest& req);
void cmd_pick_pdf_file(webapp::CommandRequest& req);
void cmd_drain_open_files(webapp::CommandRequest& req);
void cmd_take_bytes(webapp::CommandRequest& req);
void cmd_fetch_pdf(webapp::CommandRequest& req);
// The download handler: a finished download of the web view goes through the save dialog and
// the safe save, as Save As does, or nowhere.
void save_download(webapp::AppHandle& app, webapp::Download download, webapp::DownloadDone done);

}  // namespace tesk::files

namespace tesk::cloud {

void cmd_cloud_status(webapp::CommandRequest& req);
void cmd_cloud_connect(webapp::CommandRequest& req);
void cmd_cloud_choose_folder(webapp::CommandRequest& req);
void cmd_cloud_reveal_folder(webapp::CommandRequest& req);
void cmd_cloud_disconnect(webapp::CommandRequest& req);
void cmd_cloud_pick_pdf(webapp::CommandRequest& req);
void cmd_cloud_list(webapp::CommandRequest& req);
void cmd_cloud_save(webapp::CommandRequest& req);
void cmd_cloud_open(webapp::CommandRequest& req);
void cmd_cloud_create_google_doc(webapp::CommandRequest& req);
// The synced folders of one provider as the account sign-in reads them (a JSON array).
json::Array account_cloud_folders(std::string_view provider);

}  // namespace tesk::cloud

namespace tesk::zotero {

void cmd_zotero_status(webapp::CommandRequest& req);
void cmd_zotero_collections(webapp::CommandRequest& req);
void cmd_zotero_search(webapp::CommandRequest& req);
void cmd_zotero_open(webapp::CommandRequest& req);
void cmd_zotero_open_token(webapp::CommandRequest& req);
void cmd_zotero_save(webapp::CommandRequest& req);
void cmd_zotero_cite(webapp::CommandRequest& req);

}  // namespace tesk::zotero
