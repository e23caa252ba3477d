#include "testsupport/PidNamespace.h"

#include <sched.h>
#include <unistd.h>

#include "testsupport/ChildRun.h"

namespace QuorvTest {

std::optional<PidNamespaceRun> RunAsFirstProcessOfNewPidNamespace(const std::function<std::string()>& body) {
    // The child that makes the namespace stays outside it (only the children it makes
    // from then on enter it); its first line is its own id, as the test sees it.
    const std::optional<std::string> text = RunInChild([] { return unshare(CLONE_NEWPID) == 0; }, [&body] {
        const std::optional<std::string> first = RunInChild([] { return true; }, body);
        return std::to_string(getpid()) + "\n" + first.value_or("");
    });
    if (!text) {
        return std::nullopt;
    }
    PidNamespaceRun run;
    const size_t lineEnd = text->find('\n');
    if (lineEnd == std::string::npos) {
        run.text = *text;  // the child failed before it could say who it is
        return run;
    }
    run.parentPid = std::stoi(text->substr(0, lineEnd));
    run.text = text->substr(lineEnd + 1);
    return run;
}

}  // namespace QuorvTest
