#pragma once
// Puts a pipe holding `text` in place of standard input for the life of the object, so a
// test can tell whether the code under test read from it (a passphrase prompt does, when
// there is no terminal to ask on).

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace elmavor::testing {

class StdinFeed {
public:
    explicit StdinFeed(const std::string& text) {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0) return;
        writer_ = ends[1];
        if (::write(writer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return;
        }
        saved_ = ::dup(0);
        ::dup2(ends[0], 0);
        ::close(ends[0]);
        size_ = text.size();
    }
    ~StdinFeed() {
        if (saved_ >= 0) {
            ::dup2(saved_, 0);
            ::close(saved_);
        }
        if (writer_ >= 0) ::close(writer_);
    }
    StdinFeed(const StdinFeed&) = delete;
    StdinFeed& operator=(const StdinFeed&) = delete;

    // Whether every byte is still waiting in the pipe. The write end stays open, so an
    // empty pipe reads as "nothing there" rather than as its end.
    bool untouched() const {
        if (saved_ < 0) return false;
        std::string rest(size_ + 1, '\0');
        const int flags = ::fcntl(0, F_GETFL);
        ::fcntl(0, F_SETFL, flags | O_NONBLOCK);
        const ssize_t n = ::read(0, rest.data(), rest.size());
        ::fcntl(0, F_SETFL, flags);
        return n == static_cast<ssize_t>(size_);
    }

private:
    int saved_ = -1;
    int writer_ = -1;
    std::size_t size_ = 0;
};

}  // namespace elmavor::testing
