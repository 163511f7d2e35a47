// Files in a transaction directory that are no exchange files, and a writer that
// keeps changing one of them, as other programs sharing the directory do.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace velmorad::bench {

constexpr int UNRELATED_FILES = 10000;
constexpr int LARGE_DIRECTORY_FILES = 100000;

// `count` small files batchNNNNNN.log in `directory` (with its trailing slash).
void create_unrelated_files(const std::string& directory, int count);

// Once a second one of the files above is rewritten and renamed (batch -> moved and
// back on its next turn), from a thread of its own until stopped.
struct DirectoryChanger {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
};

void start_changer(DirectoryChanger& changer, const std::string& directory, int count);
void stop_changer(DirectoryChanger& changer);

}  // namespace velmorad::bench
