#include "pairing/registry_watch.hpp"

namespace kiv {

Result<RegistryWatch> watch_registry(const boost::asio::any_io_executor& ex, const RegistryFormat& format,
                                     const std::filesystem::path& dir, log::Scope scope) {
  KIV_TRY(FileWatch file, watch_file(ex, dir / format.file_name));
  return RegistryWatch{format, dir, std::move(file), std::move(scope), {}};
}

boost::asio::awaitable<Result<std::vector<Peer>>> next_records(RegistryWatch& watch) {
  for (;;) {
    KIV_CO_CHECK(co_await settled_change(watch.file));
    auto records = load_registry(watch.format, watch.dir);
    if (records) {
      watch.problem.clear();
      co_return records;
    }
    std::string problem = records.error().chain();
    if (problem != watch.problem)
      log::warn(watch.scope, "registry not reloaded, going on with the {}s read before: {}", watch.format.noun,
                problem);
    watch.problem = std::move(problem);
  }
}

}  // namespace kiv
