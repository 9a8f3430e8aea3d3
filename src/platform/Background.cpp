#include "platform/Background.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

class Registry {
 public:
  void Start(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    // Join what has finished, so the list does not grow.
    for (size_t i = 0; i < jobs_.size();) {
      if (jobs_[i].done->load()) {
        jobs_[i].thread.join();
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back({std::thread([job = std::move(job), done] {
                       job();
                       *done = true;
                     }),
                     done});
  }
  ~Registry() {
    std::lock_guard lock(mutex_);
    for (auto& j : jobs_) j.thread.join();
  }

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Job> jobs_;
};

}  // namespace

void RunInBackground(std::function<void()> job) {
  // Made on first use, after the libraries the jobs rely on were set up, so it is torn down before them.
  static Registry registry;
  registry.Start(std::move(job));
}

}  // namespace platform
