// Whole-process listing of a connected cloud folder, for cloud_list_vs_find.sh:
//   cloud_list PROVIDER    lists the provider's connected folder (HOME and APPDATA from the
//                          environment; the best detected folder is connected first when none
//                          is) and prints how many entries the list answers
#include <cstdio>
#include <string>

#include "cloud/cloud_connections.hpp"
#include "cloud/cloud_copies.hpp"

int main(int argc, char** argv) {
  using namespace tesk::cloud;
  if (argc != 2) {
    std::fputs("usage: cloud_list PROVIDER\n", stderr);
    return 2;
  }
  const std::string provider = argv[1];
  if (!check_cloud_provider(provider)) return 1;
  if (!resolve_cloud_connection(provider) && !cloud_connect(provider, std::nullopt)) return 1;
  auto list = tesk::json::parse(list_cloud_copies(provider), 64);
  if (!list || !list->is_array()) return 1;
  std::printf("%zu\n", list->as_array().size());
  return 0;
}
