// A verifier built with trust anchors other than the defaults (the velmor-alt-* files of
// testdata/keys, passed the way the configure-time cache variables pass them) trusts
// exactly those: signatures by the alternative keys verify, those by the default test
// keys do not.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/AgentSigning.h"
#include "testsupport/TempDir.h"
#include "verification/VelmorSignatureCheck.h"

namespace {

using QuorvTest::FooterLayout;
using QuorvTest::FooterSlot;
using QuorvTest::TestKey;
using Bytes = std::vector<uint8_t>;

// Checks that a verifier built with the alternative key files trusts them and not the default test
// keys. AltFile locates those files, AltSigned signs content with one of them, and WithFooter
// wraps such a signature in a footer. All tests share one cached Content(), and the trailer test
// writes files to a temporary directory because IsOriginalVelmorBinary takes paths.
std::string AltFile(const std::string& name) { return QuorvTest::TestKeysDir() + "/velmor-alt-" + name; }

Bytes AltSigned(const Bytes& content, const std::string& keyName) {
    return QuorvTest::SignContentWithKeyFile(content, AltFile(keyName + ".key"));
}

// Only slot 0 holds a signature, and the footer is appended last so it sits at the very end of the
// buffer.
Bytes WithFooter(const Bytes& content, const Bytes& signature) {
    FooterLayout layout;
    layout.slots[0] = FooterSlot::Holding(signature);
    Bytes agent = content;
    const Bytes footer = QuorvTest::BuildFooter(layout);
    agent.insert(agent.end(), footer.begin(), footer.end());
    return agent;
}

// Built once and shared, so every signature in these tests covers identical bytes.
const Bytes& Content() {
    static const Bytes content = QuorvTest::AgentContent(5000, 11);
    return content;
}

// The embedded texts must equal the alternative files exactly, which shows they were passed in
// unaltered.
TEST(ConfiguredTrustAnchors, EmbeddedTextsAreTheAlternativeFiles) {
    EXPECT_EQ(std::string(VelmorVerifier::QUORV_PUBKEY_PEM), QuorvTest::ReadWholeFile(AltFile("pubkey.pem")));
    EXPECT_EQ(std::string(VelmorVerifier::QUORV_BUILTIN_CERTIFICATE),
              QuorvTest::ReadWholeFile(AltFile("builtin-certificate.pem")));
    EXPECT_EQ(std::string(QUORV_OBSOLETE_CERTIFICATE),
              QuorvTest::ReadWholeFile(AltFile("obsolete-certificate.pem")));
}

TEST(ConfiguredTrustAnchors, FooterKeysAreTheAlternativeOnes) {
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinarySelfSigned(
        WithFooter(Content(), AltSigned(Content(), "pubkey"))));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinarySelfSigned(
        WithFooter(Content(), AltSigned(Content(), "builtin-certificate"))));
    // These agents carry signatures by the default test keys, so this build must reject them.
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinarySelfSigned(QuorvTest::FooterSignedAgent(Content())));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinarySelfSigned(
        QuorvTest::FooterSignedAgent(Content(), TestKey::BuiltinCertificate)));
}

TEST(ConfiguredTrustAnchors, TrailerKeyIsTheAlternativeOne) {
    QuorvTest::TempDir dir;
    Bytes alt = Content();
    const Bytes altSignature = AltSigned(Content(), "obsolete-certificate");
    // The raw signature is appended with no footer, giving the older trailer form that
    // IsOriginalVelmorBinary also accepts.
    alt.insert(alt.end(), altSignature.begin(), altSignature.end());
    QuorvTest::WriteFileBytes(dir.Path("alt"), alt);
    QuorvTest::WriteFileBytes(dir.Path("default"), QuorvTest::TrailerSignedAgent(Content()));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("alt")));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("default")));
}

}  // namespace
