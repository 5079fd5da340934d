// backup_service: the testbed's whole backup service as one command. It
// starts the REST and gRPC sides (and with --s3 the loopback object store),
// seeds a scenario, prints one JSON line with its ports and then serves,
// answering control commands on standard input, until its input ends, it is
// told {"op": "shutdown"}, or it gets SIGTERM or SIGINT. See README.md.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/private_folder.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/backup_service/backup_service_control.h"
#include "testbed/s3_server/s3_server_process.h"
#include "testbed/tls/test_pki.h"

namespace {

using nlohmann::json;

constexpr const char* kUsage =
    "usage: backup_service [--pki DIR] [--scenario FILE.json] [--s3] [--s3-data DIR]\n"
    "                      [--bucket NAME] [--region REGION] [--ignore-stdin]\n";

struct Options {
  // Left empty, it makes run() create a folder of its own for the certificates.
  std::filesystem::path pki;
  std::filesystem::path scenario;
  bool s3 = false;
  std::filesystem::path s3_data;
  testbed::DemoScenario demo;
  // Leaves standard input out of the polling, so end of input no longer stops the service and a
  // signal has to.
  bool ignore_stdin = false;
};

// Throws std::invalid_argument for a bad command line.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Takes the next argument and moves i onto it, so the loop does not read it as an option: with
    // "--pki DIR" at 1 and 2, i becomes 2 here and the loop goes on at 3. Whatever follows is
    // taken as the value, even another option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(argument + " needs a value");
      return argv[++i];
    };
    if (argument == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (argument == "--pki") {
      options.pki = value();
    } else if (argument == "--scenario") {
      options.scenario = value();
    } else if (argument == "--s3") {
      options.s3 = true;
    } else if (argument == "--s3-data") {
      options.s3_data = value();
    } else if (argument == "--bucket") {
      options.demo.bucket = value();
    } else if (argument == "--region") {
      options.demo.region = value();
    } else if (argument == "--ignore-stdin") {
      options.ignore_stdin = true;
    } else {
      throw std::invalid_argument("unknown argument " + argument);
    }
  }
  return options;
}

// SIGTERM and SIGINT write a byte here; the input loop polls it.
int signal_pipe[2] = {-1, -1};

// Writes one byte and does nothing else, since a signal handler may call only async-signal-safe
// functions. A write that fails on a full pipe loses nothing: the pipe is readable already.
void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
}

// The pipe comes before the handlers, so on_signal never sees the initial -1. With SIGPIPE
// ignored, a reader that has gone shows as a failed stream in write_line() instead of killing the
// process.
void install_signal_handlers() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// False once standard output is gone.
bool write_line(const json& value) {
  // Without indentation the value stays on one line, and the flush lets a reader waiting for it go
  // on. Text that is not valid UTF-8 is replaced, where the default handler would throw.
  std::cout << value.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  return static_cast<bool>(std::cout);
}

// The scenario file: a JSON list of commands, or an object with "commands".
std::vector<json> read_scenario(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value for malformed text. It is neither object
  // nor array, so it ends in the "holds no list" error below.
  const json scenario = json::parse(text.str(), nullptr, false);
  const json* commands = &scenario;
  if (scenario.is_object() && scenario.contains("commands")) commands = &scenario.at("commands");
  if (!commands->is_array()) throw std::runtime_error(file.string() + " holds no list of commands");
  return commands->get<std::vector<json>>();
}

// One line of input: its reply, and whether it ends the service.
json answer(testbed::BackupServiceControl& control, const std::string& line, bool& shutdown) {
  const json command = json::parse(line, nullptr, false);
  if (command.is_discarded()) return {{"id", nullptr}, {"ok", false}, {"error", "the line is no JSON"}};
  // Taken before the command runs, so a refusal carries it too; null when the command has none.
  const json id = command.is_object() ? command.value("id", json()) : json();
  try {
    // Handled here and not by control.run(), because it ends the input loop. An "op" that is no
    // string merely compares unequal and goes on to run().
    if (command.is_object() && command.value("op", json()) == "shutdown") {
      shutdown = true;
      return {{"id", id}, {"ok", true}};
    }
    json reply = control.run(command);
    // Set after the run, so these two replace fields of the same name in the reply.
    reply["id"] = id;
    reply["ok"] = true;
    return reply;
  } catch (const std::exception& error) {
    return {{"id", id}, {"ok", false}, {"error", error.what()}};
  }
}

// Serves the input until it ends, a shutdown, or a signal.
void serve_input(testbed::BackupServiceControl& control, bool ignore_stdin) {
  std::string buffered;
  for (;;) {
    // poll() skips a negative descriptor and reports no events for it, which is how ignored input
    // drops out.
    pollfd entries[2] = {{signal_pipe[0], POLLIN, 0}, {ignore_stdin ? -1 : 0, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    // Looked at before the input, so a signal wins over commands that are waiting.
    if (entries[0].revents != 0) return;
    if (entries[1].revents == 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(0, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // A last line without its newline is dropped, not run.
    if (got <= 0) return; // the input ended (or failed)
    buffered.append(chunk, static_cast<size_t>(got));
    // One read may bring several lines or part of one. After "A\nB" the line A is answered and B
    // stays buffered until its newline arrives.
    for (size_t newline; (newline = buffered.find('\n')) != std::string::npos;) {
      const std::string line = buffered.substr(0, newline);
      buffered.erase(0, newline + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      bool shutdown = false;
      // The reply is built and written before shutdown is read, so the flag set by answer() counts
      // and the shutdown command still gets its reply.
      if (!write_line(answer(control, line, shutdown)) || shutdown) return;
    }
  }
}

// The caller owns own_folder, so a folder made here lasts beyond this call, for as long as the
// service uses the files.
testbed::TestPki prepare_pki(const Options& options, std::optional<virel::PrivateFolder>& own_folder) {
  std::vector<std::string> names = testbed::signal_test_names();
  names.push_back(testbed::kTestPkiExtraName);
  if (!options.pki.empty()) {
    testbed::TestPki pki{options.pki};
    // A folder that already has a CA is used as it is, so several runs can share one PKI; the
    // names in its certificate are not compared with the list.
    if (!std::filesystem::exists(pki.ca())) testbed::make_test_pki(pki.folder, names);
    return pki;
  }
  std::error_code error;
  own_folder = virel::PrivateFolder::create("dxq-backup-service-", error);
  if (!own_folder) throw std::runtime_error("cannot make a folder for the PKI: " + error.message());
  testbed::TestPki pki{own_folder->path() / "pki"};
  testbed::make_test_pki(pki.folder, names);
  return pki;
}

// Signal handlers come first: a signal during the start leaves its byte in the pipe and ends
// serve_input() at its first poll. Locals go in reverse order, so control is destroyed before the
// service and the object store it refers to.
int run(const Options& options) {
  install_signal_handlers();
  std::optional<virel::PrivateFolder> own_folder;
  const testbed::TestPki pki = prepare_pki(options, own_folder);

  std::unique_ptr<testbed::S3ServerProcess> s3;
  if (options.s3) {
    testbed::S3ServerOptions s3_options;
    s3_options.certificate_chain = pki.server_chain();
    s3_options.private_key = pki.server_key();
    s3_options.data_folder = options.s3_data;
    s3_options.buckets = {options.demo.bucket};
    s3 = std::make_unique<testbed::S3ServerProcess>(s3_options);
  }
  testbed::BackupService service(pki);
  testbed::BackupServiceControl control(service, s3.get(), options.demo);

  const std::vector<json> commands =
      options.scenario.empty() ? control.demo_commands() : read_scenario(options.scenario);
  // The first refused command ends the start with status 2, its position counted from 1. As the
  // ports line is printed after this loop, whoever reads it can rely on the whole scenario being
  // in place.
  for (size_t i = 0; i < commands.size(); ++i) {
    try {
      control.run(commands[i]);
    } catch (const std::exception& error) {
      std::cerr << "backup_service: scenario command " << i + 1 << " refused: " << error.what() << "\n";
      return 2;
    }
  }
  if (!write_line(control.ports())) return 1;
  serve_input(control, options.ignore_stdin);
  return 0;
}

} // namespace

// Exit status 2 means a bad command line or a refused scenario command, 1 another failure, 0 a
// normal end.
int main(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "backup_service: " << error.what() << "\n" << kUsage;
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& error) {
    std::cerr << "backup_service: " << error.what() << "\n";
    return 1;
  }
}
