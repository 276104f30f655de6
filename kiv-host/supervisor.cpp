// The set of sessions `run` keeps, and the task that keeps it in step with
// the registry file.
#include "supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <map>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "session.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace kiv::host {

namespace {

struct RecordOrder {
  bool operator()(const Peer& a, const Peer& b) const {
    return std::tie(a.name, a.relay_url, a.routing_id, a.peer_pub) <
           std::tie(b.name, b.relay_url, b.routing_id, b.peer_pub);
  }
};

}  // namespace

SessionChanges session_changes(const std::vector<Peer>& running, const std::vector<Peer>& wanted) {
  // How many copies of each wanted record have no session yet. A map, not a
  // scan per record: a registry edited by hand may be large.
  std::map<Peer, std::size_t, RecordOrder> unserved;
  for (const Peer& p : wanted) ++unserved[p];
  SessionChanges changes;
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto it = unserved.find(running[i]);
    if (it != unserved.end() && it->second > 0) {
      --it->second;
    } else {
      changes.stop.push_back(i);
    }
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto& left = unserved[wanted[i]];
    if (left == 0) continue;
    --left;
    changes.start.push_back(i);
  }
  return changes;
}

namespace {

// One session's task. A session that replaces others on its relay channel
// waits for their end first: the relay gives a channel to the newest host
// connection and would close theirs as taken over, and with a browser per
// client they would share its profile.
asio::awaitable<void> supervised(std::shared_ptr<SessionControl> control,
                                 std::vector<std::shared_ptr<SessionControl>> predecessors,
                                 asio::awaitable<void> session) {
  for (const auto& earlier : predecessors) {
    auto first = co_await (until_ended(*earlier) || stop_requested(*control));
    if (first.index() == 1) co_return;
  }
  co_await std::move(session);
}

struct Served {
  Peer peer;
  std::shared_ptr<SessionControl> control;
};

struct Supervisor {
  SessionExecutors executors;
  SessionTask task;
  std::vector<Served> running;   // in the order the records came
  std::vector<Served> stopping;  // asked to stop, not yet ended

  void start(Peer peer) {
    auto control = std::make_shared<SessionControl>(executors());
    std::vector<std::shared_ptr<SessionControl>> predecessors;
    for (const auto& old : stopping)
      if (old.peer.routing_id == peer.routing_id) predecessors.push_back(old.control);
    auto session = task(peer, control);
    asio::co_spawn(control->executor, supervised(control, std::move(predecessors), std::move(session)),
                   [control, name = peer.name](std::exception_ptr e) {
                     if (e) log::error(log::Scope("kiv_host").with("peer", name), "session ended by an internal error");
                     mark_ended(*control);
                   });
    running.push_back({std::move(peer), std::move(control)});
  }

  void follow(const std::vector<Peer>& wanted) {
    std::erase_if(stopping, [](const Served& s) { return s.control->ended.load(); });
    std::vector<Peer> served;
    served.reserve(running.size());
    for (const auto& s : running) served.push_back(s.peer);
    const SessionChanges changes = session_changes(served, wanted);
    if (changes.stop.empty() && changes.start.empty()) return;

    std::vector<bool> stops(running.size(), false);
    for (std::size_t i : changes.stop) stops[i] = true;
    std::vector<Served> kept;
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (!stops[i]) {
        kept.push_back(std::move(running[i]));
        continue;
      }
      print_line(fmt::format("client {} unpaired", running[i].peer.name));
      request_stop(running[i].control);
      stopping.push_back(std::move(running[i]));
    }
    running = std::move(kept);
    for (std::size_t i : changes.start) {
      print_line(fmt::format("client {} paired; serving", wanted[i].name));
      start(wanted[i]);
    }
  }
};

}  // namespace

asio::awaitable<Status> supervise_sessions(RegistryWatch& registry, std::vector<Peer> peers,
                                           SessionExecutors executors, SessionTask task) {
  Supervisor supervisor{std::move(executors), std::move(task), {}, {}};
  for (auto& peer : peers) supervisor.start(std::move(peer));
  for (;;) {
    KIV_CO_TRY(std::vector<Peer> wanted, co_await next_records(registry));
    supervisor.follow(wanted);
  }
}

}  // namespace kiv::host
