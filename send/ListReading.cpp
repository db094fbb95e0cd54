#include "ListReading.h"

#include "MailMessage.h"
#include "RecipientFile.h"

#include <wx/event.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// Workers still running, for WaitForAll.
std::mutex runningMutex;
std::condition_variable runningChanged;
int running = 0;

class Collector : public RecipientFileReporter {
public:
    explicit Collector(std::vector<wxString>& problems) : problems(problems) {}
    void Report(RecipientFileProblem, const wxString& text) override { problems.push_back(text); }

private:
    std::vector<wxString>& problems;
};

}  // namespace

struct ListReading::Shared {
    // Set once the ListReading is gone: the worker stops at the next file and
    // hands nothing over. Read without the lock between files; written, and
    // read for the hand-over, under it.
    std::atomic<bool> cancelled{false};
    std::mutex handOver;
};

namespace {

struct Job {
    std::shared_ptr<ListReading::Shared> shared;
    wxEvtHandler* handler;
    std::unique_ptr<MailMessage> message;
    std::vector<wxFileName> files;
    ListReading::Done done;
};

// Everything of the job is freed here, on the worker, when it returns.
void Read(std::unique_ptr<Job> job) {
    ListReading::Shared& shared = *job->shared;
    auto read = std::make_shared<ListsRead>();
    Collector collector(read->problems);
    for (const wxFileName& file : job->files) {
        if (shared.cancelled)
            return;
        read->validAddressCount += ReadRecipientFile(*job->message, file, collector);
    }
    if (shared.cancelled)
        return;
    read->envelope = EnvelopeOf(*job->message);
    read->message = std::move(job->message);
    std::lock_guard<std::mutex> lock(shared.handOver);
    if (shared.cancelled)
        return;
    // Queued under the lock, so the handler cannot be destroyed meanwhile;
    // once it is, wxEvtHandler drops what is still queued for it.
    job->handler->CallAfter([shared = job->shared, read, done = std::move(job->done)] {
        if (!shared->cancelled)
            done(std::move(*read));
    });
}

}  // namespace

ListReading::ListReading(wxEvtHandler& handler, std::unique_ptr<MailMessage> message,
                         std::vector<wxFileName> files, Done done)
    : shared(std::make_shared<Shared>()) {
    auto job = std::make_unique<Job>(
        Job{shared, &handler, std::move(message), std::move(files), std::move(done)});
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        ++running;
    }
    std::thread([job = std::move(job)]() mutable {
        Read(std::move(job));
        std::lock_guard<std::mutex> lock(runningMutex);
        --running;
        runningChanged.notify_all();
    }).detach();
}

ListReading::~ListReading() {
    std::lock_guard<std::mutex> lock(shared->handOver);
    shared->cancelled = true;
}

void ListReading::WaitForAll() {
    std::unique_lock<std::mutex> lock(runningMutex);
    runningChanged.wait(lock, [] { return running == 0; });
}
