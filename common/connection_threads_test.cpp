#include "common/connection_threads.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/socket_files.hpp"
#include "common/thread.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

// A connection as the pool sees it: the server's end is handed over, the test keeps the
// client's end and releases the server by writing one byte or closing.
struct Connection {
  int server = -1;
  int client = -1;
  Connection() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    server = ends[0];
    client = ends[1];
  }
  ~Connection() {
    if (client >= 0) ::close(client);
  }
  void release() { ASSERT_EQ(::write(client, "x", 1), 1); }
};

// What the connection threads did: which thread served which connection, under what name.
struct Record {
  std::mutex mutex;
  std::vector<std::thread::id> served_by;
  std::set<std::string> names;
  std::set<std::thread::id> serve_released_on;
  std::set<std::thread::id> exited;
  std::atomic<int> in_serve{0};

  std::size_t served() {
    std::lock_guard lock(mutex);
    return served_by.size();
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex);
    return {served_by.begin(), served_by.end()};
  }
};

// Marks, on the thread that drops it, that a thread's serve function is gone.
struct ServeState {
  Record* record;
  explicit ServeState(Record* r) : record(r) {}
  ServeState(const ServeState&) = default;
  ServeState(ServeState&& other) noexcept : record(std::exchange(other.record, nullptr)) {}
  ~ServeState() {
    if (!record) return;
    std::lock_guard lock(record->mutex);
    record->serve_released_on.insert(std::this_thread::get_id());
  }
};

// Serves a connection by waiting for its byte, then closes it.
std::function<ConnectionThreads::Serve()> serving(Record& record) {
  return [&record]() -> ConnectionThreads::Serve {
    return [state = ServeState(&record)](int fd) {
      state.record->in_serve.fetch_add(1);
      char byte = 0;
      (void)::read(fd, &byte, 1);
      ::close(fd);
      {
        std::lock_guard lock(state.record->mutex);
        state.record->served_by.push_back(std::this_thread::get_id());
        state.record->names.insert(thread_name());
      }
      state.record->in_serve.fetch_sub(1);
    };
  };
}

template <class Done>
void await(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

TEST(ConnectionThreads, AThreadThatFinishedAConnectionTakesTheNextOne) {
  Record record;
  auto pool = ConnectionThreads::create("tovrel-test-conn", 4);
  for (std::size_t n = 1; n <= 5; ++n) {
    Connection connection;
    ASSERT_TRUE(pool->hand(connection.server, serving(record)));
    connection.release();
    await([&] { return record.served() == n && record.in_serve.load() == 0; });
    // The thread counts itself free only once it waits again; the next hand must find it.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(record.threads().size(), 1u);
  EXPECT_EQ(pool->threads(), 1u);
  EXPECT_EQ(record.names, std::set<std::string>{"tovrel-test-conn"});
  pool->stop();
  await([&] { return pool->threads() == 0; });
}

TEST(ConnectionThreads, NoMoreThreadsThanTheLimitAndWaitingConnectionsAreServedInTurn) {
  Record record;
  auto pool = ConnectionThreads::create("tovrel-test-conn", 2);
  std::vector<Connection> connections(5);
  for (auto& connection : connections) ASSERT_TRUE(pool->hand(connection.server, serving(record)));
  await([&] { return record.in_serve.load() == 2; });
  EXPECT_EQ(pool->threads(), 2u);
  for (auto& connection : connections) connection.release();
  await([&] { return record.served() == connections.size(); });
  EXPECT_EQ(record.threads().size(), 2u);
  EXPECT_EQ(pool->threads(), 2u);
  pool->stop();
  await([&] { return pool->threads() == 0; });
}

TEST(ConnectionThreads, StopEndsFreeThreadsAtOnceAndBusyOnesAfterWhatWasHandedToThem) {
  Record record;
  const auto exit_hook = [&record] {
    std::lock_guard lock(record.mutex);
    record.exited.insert(std::this_thread::get_id());
    // The thread's serve function is already gone when its exit hook runs.
    EXPECT_TRUE(record.serve_released_on.contains(std::this_thread::get_id()));
  };
  auto pool = ConnectionThreads::create("tovrel-test-conn", 3, exit_hook);
  std::vector<Connection> connections(4);
  for (auto& connection : connections) ASSERT_TRUE(pool->hand(connection.server, serving(record)));
  await([&] { return record.in_serve.load() == 3; });
  connections[0].release();  // one thread is free for the fourth, waiting connection
  await([&] { return record.served() == 1; });

  pool->stop();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool->threads(), 3u) << "busy threads finish their connections first";
  for (std::size_t n = 1; n < connections.size(); ++n) connections[n].release();
  await([&] { return pool->threads() == 0; });
  EXPECT_EQ(record.served(), connections.size()) << "every connection handed over was served";
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.exited.size(), 3u);
}

// A listening pool with its accept thread, as a socket server runs it; counts who accepted.
class ListeningServer {
 public:
  explicit ListeningServer(std::size_t max_threads) {
    const auto address = socket_files::socket_address(path_);
    files::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)), 0);
    EXPECT_EQ(::listen(listener.get(), 16), 0);
    pool_ = ConnectionThreads::create_listening("tovrel-test-conn", max_threads, std::move(listener),
                                                [](int) { return true; });
    acceptor_ = std::thread([this] {
      while (!stop_.raised()) {
        if (!pool_->await_unclaimed(stop_)) continue;
        const int fd = ::accept4(pool_->listener(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        by_acceptor_.fetch_add(1);
        if (!pool_->hand(fd, serving(record_))) ::close(fd);
      }
      pool_->stop();
    });
  }
  ~ListeningServer() { stop(); }
  void stop() {
    if (stop_.raise()) return;
    acceptor_.join();
    await([&] { return pool_->threads() == 0; });
  }
  // A client connection; the server answers once the client sends its byte.
  int connect() {
    const auto address = socket_files::socket_address(path_);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void exchange(int fd) {
    ASSERT_EQ(::write(fd, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "the server closes after the byte";
    ::close(fd);
  }

  Record record_;
  std::atomic<int> by_acceptor_{0};
  std::shared_ptr<ConnectionThreads> pool_;

 private:
  tovrel::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "s.sock";
  StopSignal stop_;
  std::thread acceptor_;
};

TEST(ConnectionThreads, AFreeListeningThreadAcceptsTheNextConnectionItself) {
  ListeningServer server(2);
  for (std::size_t n = 1; n <= 6; ++n) {
    server.exchange(server.connect());
    await([&] { return server.record_.served() == n && server.record_.in_serve.load() == 0; });
    std::this_thread::sleep_for(20ms);  // the thread waits on the listener again
  }
  EXPECT_EQ(server.by_acceptor_.load(), 1) << "only the first connection, which started the thread";
  EXPECT_EQ(server.record_.threads().size(), 1u);

  // With every thread busy the accept thread takes the connection: a second thread, then a
  // wait for the first thread that finishes.
  const int first = server.connect();
  await([&] { return server.record_.in_serve.load() == 1; });
  const int second = server.connect();
  await([&] { return server.record_.in_serve.load() == 2; });
  const int third = server.connect();
  await([&] { return server.by_acceptor_.load() == 3; });
  EXPECT_EQ(server.pool_->threads(), 2u);
  server.exchange(second);
  server.exchange(third);
  server.exchange(first);
  await([&] { return server.record_.served() == 9; });

  server.stop();
  EXPECT_EQ(server.connect(), -1) << "the listener is closed once the pool has stopped";
}

}  // namespace
}  // namespace tovrel
