#pragma once
// Log lines recorded by a test, safe to add from any number of threads: the store
// behind LogCapture (lines that reach the Logger) and RecordingHost (lines handed
// to a host). `Line` is any struct with a std::string member `text`.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace QuorvTest {

template <typename Line>
class RecordedLines {
public:
    void Add(Line line) {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(std::move(line));
    }

    std::vector<Line> Lines() const {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }

    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> texts;
        texts.reserve(lines.size());
        for (const Line& line : lines) {
            texts.push_back(line.text);
        }
        return texts;
    }

    // Whether some recorded line contains `part`.
    bool Contains(const std::string& part) const { return Count(part) > 0; }

    // Recorded lines whose text contains `part`.
    size_t Count(const std::string& part) const {
        std::lock_guard<std::mutex> guard(mutex);
        size_t count = 0;
        for (const Line& line : lines) {
            if (line.text.find(part) != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    void Clear() {
        std::lock_guard<std::mutex> guard(mutex);
        lines.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

}  // namespace QuorvTest
