#include "net/address.h"
#include "net/node_key.h"
#include "vnet/cli/cli_commands.h"
#include "vnet/core/config.h"

namespace velmora::cli {

Status run_id(const IdArgs& args, const std::filesystem::path& data_dir) {
  const auto key_file = args.key ? *args.key : core::key_file_path(data_dir);
  std::optional<net::KeySetAside> aside;
  auto key = load_or_create_key(key_file, &aside);
  if (!key) return key.error().prefixed("ключ");
  // Standard output keeps its two lines: the warning goes beside them.
  if (aside) print_warning(key_set_aside_warning(*aside));
  print_line(net::key_to_hex(key->public_key));
  print_line(net::addr_to_string(net::address_for_key(key->public_key)));
  return {};
}

}  // namespace velmora::cli
