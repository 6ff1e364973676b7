// A stand-in for the maker's native sharing library, built by the tests from this source: the
// seven C exports and the local HTTP service on 127.0.0.1, scripted through "double-control.json"
// in the storage folder it is given, and logging every call to "double-calls.log" there.
#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

// Guards g_storage, g_server and g_thread. It is not recursive, and note() and control() lock it
// themselves, so neither may be called while it is held.
std::mutex g_mutex;
std::string g_storage;
std::unique_ptr<httplib::Server> g_server;
std::thread g_thread;

// Reads the file afresh on each call, so a test can change the script while the library is loaded.
// No storage folder, no file, broken JSON or a non-object all give an empty object, which leaves
// the defaults in force.
nlohmann::json control() {
  std::lock_guard lock(g_mutex);
  if (g_storage.empty()) return nlohmann::json::object();
  std::ifstream in(g_storage + "/double-control.json");
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(text.str());
    return j.is_object() ? j : nlohmann::json::object();
  } catch (...) {
    return nlohmann::json::object();
  }
}

void note(const std::string& line) {
  std::lock_guard lock(g_mutex);
  if (g_storage.empty()) return;
  std::ofstream out(g_storage + "/double-calls.log", std::ios::app);
  out << line << "\n";
}

// The copy is malloc memory that belongs to the caller, who hands it back through FreeCString_C.
char* give(const std::string& text) { return ::strdup(text.c_str()); }

// The control entry called name may override code, body or both: {"stop":{"code":400}} answers 400
// with the default body.
void answer(const httplib::Request& req, httplib::Response& res, const char* name, int code, const char* body) {
  note("request " + req.method + " " + req.target);
  auto c = control();
  auto it = c.find(name);
  int status = code;
  std::string text = body;
  if (it != c.end() && it->is_object()) {
    status = it->value("code", code);
    text = it->value("body", text);
  }
  res.status = status;
  res.set_content(text, "application/json");
}

// Takes the server and thread out under the lock but stops and joins without it. A handler still
// running needs g_mutex in note() and control(), so joining with the lock held could wait forever.
// With no server this does nothing.
void stop_server() {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  {
    std::lock_guard lock(g_mutex);
    server = std::move(g_server);
    thread = std::move(g_thread);
  }
  if (server) server->stop();
  if (thread.joinable()) thread.join();
}

}  // namespace

// Makes the object larger than the smallest library the client accepts.
extern "C" __attribute__((used, visibility("default"))) const unsigned char kv_double_padding[1200000] = {1};

extern "C" {

__attribute__((visibility("default"))) char* StartGoServer_C(int port) {
  note("start " + std::to_string(port));
  auto c = control();
  // A scripted error returns before stop_server(), so a server that is already up keeps running.
  if (c.contains("start_error") && c["start_error"].is_string()) return give(c["start_error"].get<std::string>());
  stop_server();
  if (!c.value("serve", true)) return nullptr;
  auto server = std::make_unique<httplib::Server>();
  server->Get("/status", [](const httplib::Request& req, httplib::Response& res) {
    answer(req, res, "status", 200, R"({"current_status":2,"error":""})");
  });
  server->Post("/start", [](const httplib::Request& req, httplib::Response& res) {
    answer(req, res, "start", 200, R"({"success":true})");
  });
  server->Post("/stop", [](const httplib::Request& req, httplib::Response& res) {
    answer(req, res, "stop", 200, R"({"success":true})");
  });
  // Binding here rather than in the thread lets a taken port be reported as this call's result.
  if (!server->bind_to_port("127.0.0.1", port)) return give("bind failed");
  std::lock_guard lock(g_mutex);
  g_server = std::move(server);
  // The assignment needs a g_thread that is not joinable, or the program terminates; stop_server()
  // above has emptied it.
  g_thread = std::thread([s = g_server.get()] { s->listen_after_bind(); });
  return give("");
}

#ifndef DOUBLE_NO_STOP
// Left out of the library when DOUBLE_NO_STOP is defined, which gives a build without this export.
__attribute__((visibility("default"))) char* StopGoServer_C() {
  note("stop");
  stop_server();
  return give("stopped");
}
#endif

__attribute__((visibility("default"))) char* GetVersion_C() {
  auto c = control();
  return give(c.value("version", std::string("2.3.4")));
}

__attribute__((visibility("default"))) void FreeCString_C(char* text) {
  note("free");
  std::free(text);
}

#ifndef DOUBLE_REQUIRED_ONLY
__attribute__((visibility("default"))) char* GetDeviceId_C() {
  auto c = control();
  // An explicit null in the control file gives a null pointer, while a missing key gives the
  // default id.
  if (c.contains("device_id") && c["device_id"].is_null()) return nullptr;
  return give(c.value("device_id", std::string("double-device-1")));
}

__attribute__((visibility("default"))) char* SetStorageDir_C(const char* dir) {
  {
    std::lock_guard lock(g_mutex);
    g_storage = dir;
  }
  note(std::string("storage ") + dir);
  return nullptr;
}

__attribute__((visibility("default"))) char* SetLogFile_C(const char* path) {
  note(std::string("logfile ") + path);
  return nullptr;
}
#endif

}  // extern "C"
