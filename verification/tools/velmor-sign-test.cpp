// velmor-sign-test: signs an agent file with the TEST-ONLY keys of testdata/keys, for
// end-to-end tests and demos. Never installed; its signatures are worthless outside a
// build that trusts the test keys.
//
//   velmor-sign-test footer|detached|trailer <agent-file> [--key pubkey|builtin|obsolete] [--out <file>]
//
//   footer    appends a signature footer (signature in slot 0) to the agent file
//   detached  writes the footer to <agent-file>.signature, the agent file unchanged
//   trailer   appends the older 512-byte signature trailer to the agent file
//   --key     pubkey (default for footer and detached), builtin, obsolete (default for trailer)
//   --out     detached: the signature file to write; footer, trailer: write the signed
//             agent there and leave <agent-file> unchanged

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/AgentSigning.h"

namespace {

using QuorvTest::TestKey;

int Usage(const char* message) {
    std::fprintf(stderr,
                 "velmor-sign-test: %s\n"
                 "usage: velmor-sign-test footer|detached|trailer <agent-file> "
                 "[--key pubkey|builtin|obsolete] [--out <file>]\n",
                 message);
    return 2;
}

std::optional<TestKey> ParseKey(const std::string& name) {
    if (name == "pubkey") {
        return TestKey::PublicKey;
    }
    if (name == "builtin") {
        return TestKey::BuiltinCertificate;
    }
    if (name == "obsolete") {
        return TestKey::ObsoleteCertificate;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return Usage("missing arguments");
    }
    const std::string mode = argv[1];
    const std::string agent = argv[2];
    if (mode != "footer" && mode != "detached" && mode != "trailer") {
        return Usage("the mode is footer, detached or trailer");
    }
    std::optional<TestKey> key;
    std::string out;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return Usage("an option lacks its value");
        }
        const std::string value = argv[++i];
        if (option == "--key") {
            key = ParseKey(value);
            if (!key) {
                return Usage("the key is pubkey, builtin or obsolete");
            }
        } else if (option == "--out") {
            out = value;
        } else {
            return Usage("unknown option");
        }
    }
    try {
        if (mode == "detached") {
            QuorvTest::WriteDetachedSignature(agent, out.empty() ? agent + ".signature" : out,
                                              key.value_or(TestKey::PublicKey));
        } else if (mode == "footer") {
            if (out.empty()) {
                QuorvTest::AppendSignatureFooter(agent, key.value_or(TestKey::PublicKey));
            } else {
                QuorvTest::WriteFileBytes(out,
                                          QuorvTest::FooterSignedAgent(QuorvTest::ReadFileBytes(agent),
                                                                       key.value_or(TestKey::PublicKey)));
            }
        } else {
            if (out.empty()) {
                QuorvTest::AppendSignatureTrailer(agent, key.value_or(TestKey::ObsoleteCertificate));
            } else {
                QuorvTest::WriteFileBytes(
                    out, QuorvTest::TrailerSignedAgent(QuorvTest::ReadFileBytes(agent),
                                                       key.value_or(TestKey::ObsoleteCertificate)));
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmor-sign-test: %s\n", error.what());
        return 1;
    }
    return 0;
}
