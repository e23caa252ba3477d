// The verification proper against Project Wycheproof's RSA PKCS #1 v1.5 / SHA-256 vectors
// (testdata/wycheproof): every valid signature is accepted, every invalid one refused;
// "acceptable" ones may go either way.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "verification/VelmorSignatureCheck.h"

namespace {

// Turns a hex string into bytes, two digits per byte, so "0aff" gives {0x0a, 0xff}. An odd length
// throws instead of silently dropping the last digit.
std::vector<uint8_t> FromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The parameter is the name of one vector file under QUORV_WYCHEPROOF_DIR.
class WycheproofTest : public testing::TestWithParam<const char*> {};

TEST_P(WycheproofTest, ValidAcceptedInvalidRefused) {
    std::ifstream in(std::string(QUORV_WYCHEPROOF_DIR) + "/" + GetParam());
    ASSERT_TRUE(in) << GetParam();
    const nlohmann::json vectors = nlohmann::json::parse(in);
    // Algorithm byte 1 is passed for every case, so the test stops at once if a file or group is
    // not PKCS #1 v1.5 with SHA-256.
    ASSERT_EQ(vectors.at("algorithm"), "RSASSA-PKCS1-v1_5");

    int valid = 0;
    int invalid = 0;
    for (const auto& group : vectors.at("testGroups")) {
        ASSERT_EQ(group.at("sha"), "SHA-256");
        const std::string pem = group.at("publicKeyPem");
        for (const auto& test : group.at("tests")) {
            std::vector<uint8_t> message = FromHex(test.at("msg"));
            std::vector<uint8_t> signature = FromHex(test.at("sig"));
            const std::string result = test.at("result");
            // Every case is checked against its group's PEM SubjectPublicKeyInfo. Results other
            // than "valid" and "invalid" are counted and checked neither way.
            const bool accepted = VelmorVerifier::CheckSignatureFromPem(message, signature, pem.c_str(), 1);
            if (result == "valid") {
                ++valid;
                EXPECT_TRUE(accepted) << "tcId " << test.at("tcId") << ": " << test.at("comment");
            } else if (result == "invalid") {
                ++invalid;
                EXPECT_FALSE(accepted) << "tcId " << test.at("tcId") << ": " << test.at("comment");
            }
        }
    }
    // The counts make sure the file yielded real cases, since a file that parses but holds none
    // would pass every EXPECT without checking anything.
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 200);
}

// The name generator maps parameter index 0 to Rsa2048 and 1 to Rsa4096, so failures are reported
// under a readable test name.
INSTANTIATE_TEST_SUITE_P(RsaPkcs1Sha256, WycheproofTest,
                         testing::Values("rsa_signature_2048_sha256_test.json",
                                         "rsa_signature_4096_sha256_test.json"),
                         [](const auto& info) { return info.index == 0 ? "Rsa2048" : "Rsa4096"; });

}  // namespace
