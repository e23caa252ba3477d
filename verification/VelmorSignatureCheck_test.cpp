/*
 * Tests VelmorVerifier and VelmorSignatureView on every path a signature can take: footers in
 * buffers with their slot, type word, length, algorithm and trailing-block rules; the embedded
 * trust anchors; hashing in 65535-byte chunks, measured through a counting yield hook; file
 * reading that refuses non-regular files, NUL paths and missing files without blocking; the
 * detached forms, which must sign exactly the agent's bytes; and the rule for a caller without
 * /proc. Most cases verify signatures over the one shared Content(), and the footers are built by
 * the QuorvTest helpers. A last test checks that the external signing tool's output verifies.
 */
#include "verification/VelmorSignatureCheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/FileDescriptor.h"
#include "core/FrameworkInterface.h"
#include "testsupport/AgentSigning.h"
#include "testsupport/FailureText.h"
#include "testsupport/TempDir.h"
#include "testsupport/Unprivileged.h"
#include "testsupport/WithoutProc.h"
#include "verification/VelmorSignatureView.h"

// This executable's own yield hook: it counts, so the tests can see one yield per hashed
// chunk. Defined here, it keeps the no-op of the test-support archive out of the link.
namespace {
// Counts calls to the yield hook. Tests reset it just before the call they measure, so it then
// holds that call's yields only. It is atomic because verification also runs on several threads at
// once.
std::atomic<int> g_yields{0};
}
void YieldCPU::YieldCPUNow() { ++g_yields; }

namespace {

using QuorvTest::AgentContent;
using QuorvTest::BuildFooter;
using QuorvTest::FailureOf;
using QuorvTest::FooterLayout;
using QuorvTest::FooterSlot;
using QuorvTest::SignContent;
using QuorvTest::TestKey;
using Bytes = std::vector<uint8_t>;

// Returns a followed by b and leaves both inputs unchanged. It is used to place a footer or
// trailer after agent content.
Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

// Signatures are made once per process and shared by the tests that need them.
const Bytes& Content() {
    // A function-local static is initialised only once, even when first reached from several
    // threads, so every signature below covers these same bytes.
    static const Bytes content = AgentContent(3000, 7);
    return content;
}
// All three signatures are made on the first call, whatever key is asked for. ObsoleteCertificate
// leaves the switch and reaches the final return, as any value outside the enum would.
const Bytes& SignatureBy(TestKey key) {
    static const Bytes pubkey = SignContent(Content(), TestKey::PublicKey);
    static const Bytes builtin = SignContent(Content(), TestKey::BuiltinCertificate);
    static const Bytes obsolete = SignContent(Content(), TestKey::ObsoleteCertificate);
    switch (key) {
        case TestKey::PublicKey:
            return pubkey;
        case TestKey::BuiltinCertificate:
            return builtin;
        case TestKey::ObsoleteCertificate:
            break;
    }
    return obsolete;
}

// A footer slot holding the unaltered signature of Content() by the chosen key.
FooterSlot Valid(TestKey key = TestKey::PublicKey) { return FooterSlot::Holding(SignatureBy(key)); }

// Flips one bit of signature byte 100. The slot's framing stays intact and only the RSA check
// fails. Index 100 lies inside a signature of either key size.
FooterSlot Corrupted(TestKey key = TestKey::PublicKey) {
    FooterSlot slot = Valid(key);
    slot.signature[100] ^= 0x01;
    return slot;
}

// Changes only the declared length and keeps the signature bytes, so the cases can test a length
// that disagrees with the data.
FooterSlot WithLength(FooterSlot slot, uint16_t length) {
    slot.length = length;
    return slot;
}

// Changes only the algorithm byte. The cases show that 0 and 2 are refused for either key and only
// 1 verifies.
FooterSlot WithAlgorithm(FooterSlot slot, uint8_t algorithm) {
    slot.algorithm = algorithm;
    return slot;
}

// Slots left out are default-constructed, which makes them empty, so a layout always has exactly
// three slots.
FooterLayout Layout(FooterSlot slot0, FooterSlot slot1 = {}, FooterSlot slot2 = {}) {
    FooterLayout layout;
    layout.slots = {std::move(slot0), std::move(slot1), std::move(slot2)};
    return layout;
}

// Sets the footer's type word. The cases show 0, 2 and 0x0101 are refused, while the default lets
// a valid slot pass.
FooterLayout WithType(FooterLayout layout, uint16_t type) {
    layout.typeWord = type;
    return layout;
}

// Appends a block of trailingBytes bytes after the footer. Only exactly 512 bytes moves the footer
// to the accepted second position; 511 and 513 are refused.
FooterLayout Followed(FooterLayout layout, size_t trailingBytes) {
    layout.trailingBlock = AgentContent(trailingBytes, 99);
    return layout;
}

// One row of the footer table: the test name, the footer layout and whether the buffer must be
// accepted.
struct FooterCase {
    const char* name;
    FooterLayout layout;
    bool accepted;
};

// Each slot is tried in turn, and a slot that fails, for example through a length of 0, 1501, 511,
// 513 or 1500 or a wrong algorithm byte, lets the next slot be tried. A 256-byte certificate-key
// signature passes in slot 0 once the public key has refused it. A signature by the obsolete
// certificate's key never passes in a footer.
std::vector<FooterCase> FooterCases() {
    return {
        {"PublicKeyInSlot0", Layout(Valid()), true},
        {"PublicKeyInSlot1", Layout({}, Valid()), true},
        {"PublicKeyInSlot2", Layout({}, {}, Valid()), true},
        {"BuiltinCertificateKeyAfterThePublicKeyRefusedIt", Layout(Valid(TestKey::BuiltinCertificate)), true},
        {"BuiltinCertificateKeyInSlot2", Layout({}, {}, Valid(TestKey::BuiltinCertificate)), true},
        {"Slots0And1InvalidSlot2Valid", Layout(Corrupted(), Corrupted(TestKey::BuiltinCertificate), Valid()),
         true},
        {"NoSlotValid", Layout(Corrupted(), Corrupted(TestKey::BuiltinCertificate), Corrupted()), false},
        {"ObsoleteCertificateKeyIsNoFooterKey", Layout(Valid(TestKey::ObsoleteCertificate)), false},
        {"AllSlotsEmpty", Layout({}), false},
        {"TypeWord0", WithType(Layout(Valid()), 0), false},
        {"TypeWord2", WithType(Layout(Valid()), 2), false},
        {"TypeWord257", WithType(Layout(Valid()), 0x0101), false},
        {"Length0SlotFailsNextSlotTried", Layout(WithLength(Valid(), 0), Valid()), true},
        {"Length1501SlotSkipped", Layout(WithLength(Valid(), 1501), Valid(TestKey::BuiltinCertificate)),
         true},
        {"Length1501Alone", Layout(WithLength(Valid(), 1501)), false},
        {"Length65535Alone", Layout(WithLength(Valid(), 65535)), false},
        {"LengthOneShort", Layout(WithLength(Valid(), 511)), false},
        {"LengthOneLong", Layout(WithLength(Valid(), 513)), false},
        {"Length1500", Layout(WithLength(Valid(), 1500)), false},
        {"AlgorithmByte0", Layout(WithAlgorithm(Valid(), 0)), false},
        {"AlgorithmByte2", Layout(WithAlgorithm(Valid(), 2)), false},
        {"AlgorithmByte2ForTheCertificateKey", Layout(WithAlgorithm(Valid(TestKey::BuiltinCertificate), 2)),
         false},
        {"WrongAlgorithmThenValidSlot", Layout(WithAlgorithm(Valid(), 0), Valid()), true},
        {"Followed512BytesSecondPosition", Followed(Layout(Valid()), 512), true},
        {"Followed511Bytes", Followed(Layout(Valid()), 511), false},
        {"Followed513Bytes", Followed(Layout(Valid()), 513), false},
        {"Followed512BytesTypeWord0", Followed(WithType(Layout(Valid()), 0), 512), false},
    };
}

class FooterTest : public testing::TestWithParam<FooterCase> {};

// The footer comes directly after Content(), so it ends the buffer or, when the layout has a
// trailing block, sits just before the final 512 bytes.
TEST_P(FooterTest, SelfSignedBufferResult) {
    const Bytes buffer = Concat(Content(), BuildFooter(GetParam().layout));
    EXPECT_EQ(VelmorVerifier::IsOriginalVelmorBinarySelfSigned(buffer), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Footers, FooterTest, testing::ValuesIn(FooterCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Flipping the top bit of the first content byte fails both placements, which shows the signed
// range starts at byte 0 in each.
TEST(VelmorVerifierFooter, TamperedContentIsRefusedAtBothPositions) {
    Bytes tampered = Content();
    tampered[0] ^= 0x80;
    EXPECT_FALSE(
        VelmorVerifier::IsOriginalVelmorBinarySelfSigned(Concat(tampered, BuildFooter(Layout(Valid())))));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinarySelfSigned(
        Concat(tampered, BuildFooter(Followed(Layout(Valid()), 512)))));
}

// A valid footer over empty content forms a 4511-byte buffer and is refused. With one content byte
// in front (4512 bytes) it is accepted, so the signed part must be non-empty.
TEST(VelmorVerifierFooter, SignedContentMustHoldAtLeastOneByte) {
    const Bytes empty;
    FooterLayout overEmpty = Layout(FooterSlot::Holding(SignContent(empty, TestKey::PublicKey)));
    const Bytes footerOnly = BuildFooter(overEmpty);
    ASSERT_EQ(footerOnly.size(), 4511u);
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinarySelfSigned(footerOnly));

    const Bytes one{0x42};
    const Bytes oneByteAgent = QuorvTest::FooterSignedAgent(one);
    ASSERT_EQ(oneByteAgent.size(), 4512u);
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinarySelfSigned(oneByteAgent));
}

TEST(VelmorVerifierFooter, ShortBuffersAreNeverAccepted) {
    // These buffers are all shorter than the 4511-byte footer. From size 2 on, the last two bytes
    // read as a little-endian type word of 1 (1, then 0). The buffer must still be refused rather
    // than the footer being looked for before its start.
    for (size_t size : {0, 1, 2, 511}) {
        Bytes buffer(size, 0);
        if (size >= 2) {
            buffer[size - 2] = 1;  // a type word of 1 at the end
        }
        EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinarySelfSigned(buffer)) << size;
    }
}

// Anonymous memory that is never touched costs no memory, so a buffer of more than
// 4 GiB can be examined without holding 4 GiB.
class HugeMapping {
public:
    // MAP_NORESERVE with anonymous pages reserves no memory up front. If mmap fails, base is
    // MAP_FAILED and data() returns nullptr, which the test asserts against.
    explicit HugeMapping(size_t size) : size(size) {
        base =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    // Only a successful mapping is unmapped, and with the same size it was made with.
    ~HugeMapping() {
        if (base != MAP_FAILED) {
            ::munmap(base, size);
        }
    }
    // Copying is deleted so that one mapping is never unmapped twice.
    HugeMapping(const HugeMapping&) = delete;
    HugeMapping& operator=(const HugeMapping&) = delete;
    uint8_t* data() const { return base == MAP_FAILED ? nullptr : static_cast<uint8_t*>(base); }

private:
    size_t size;
    void* base;
};

// Only the first agent.size() bytes are written, and the rest reads as zeros. Worked example: cut
// to 32 bits, k4GiB + agent.size() becomes agent.size(), the accepted length. k4GiB + agent.size()
// + 512 becomes agent.size() + 512, which is the second footer position. Both must be refused, so
// lengths are handled at full size_t width.
TEST(VelmorVerifierFooter, FooterIsNeverLookedForAtAPositionWrappedAt4GiB) {
    const Bytes agent = QuorvTest::FooterSignedAgent(Content());
    constexpr size_t k4GiB = size_t{1} << 32;
    // The extra 4096 bytes keep the longest view, which is 512 bytes beyond 4 GiB plus the agent,
    // inside the mapping.
    HugeMapping mapping(k4GiB + agent.size() + 4096);
    ASSERT_NE(mapping.data(), nullptr);
    std::memcpy(mapping.data(), agent.data(), agent.size());

    EXPECT_TRUE(VelmorSignatureView::IsSelfSigned({mapping.data(), agent.size()}));
    // Cut to 32 bits, these lengths would find the signed agent at the start and take
    // the 4 GiB of bytes after it as signed too.
    EXPECT_FALSE(VelmorSignatureView::IsSelfSigned({mapping.data(), k4GiB + agent.size()}));
    EXPECT_FALSE(VelmorSignatureView::IsSelfSigned({mapping.data(), k4GiB + agent.size() + 512}));
}

// Eight threads run five rounds each. Each round chooses good or bad by the parity of i + round,
// so accepted and refused calls overlap in time. A thread reports false if any answer was wrong.
// good and bad outlive the threads because every future is read before the test returns.
TEST(VelmorVerifierFooter, ConcurrentCallsNeedNoLock) {
    const Bytes good = QuorvTest::FooterSignedAgent(Content());
    const Bytes bad = Concat(Content(), BuildFooter(Layout(Corrupted())));
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 8; ++i) {
        results.push_back(std::async(std::launch::async, [&, i] {
            bool right = true;
            for (int round = 0; round < 5; ++round) {
                const bool expected = (i + round) % 2 == 0;
                right = right &&
                        VelmorVerifier::IsOriginalVelmorBinarySelfSigned(expected ? good : bad) == expected;
            }
            return right;
        }));
    }
    for (auto& result : results) {
        EXPECT_TRUE(result.get());
    }
}

// Each anchor accepts only its own key's signature. pubkey and obsolete are both 4096-bit
// signatures, so a match in size alone is not enough. Algorithm 0 is refused. The final checks
// confirm that the vectors passed by non-const reference are left unchanged.
TEST(VelmorVerifierCheck, EachAnchorVerifiesItsOwnKeysSignatures) {
    Bytes content = Content();
    Bytes pubkey = SignatureBy(TestKey::PublicKey);
    Bytes builtin = SignatureBy(TestKey::BuiltinCertificate);
    Bytes obsolete = SignatureBy(TestKey::ObsoleteCertificate);

    EXPECT_TRUE(VelmorVerifier::CheckSignatureFromPem(content, pubkey, VelmorVerifier::QUORV_PUBKEY_PEM, 1));
    EXPECT_TRUE(
        VelmorVerifier::CheckSignature(content, builtin, VelmorVerifier::QUORV_BUILTIN_CERTIFICATE, 1));
    EXPECT_TRUE(VelmorVerifier::CheckSignature(content, obsolete, QUORV_OBSOLETE_CERTIFICATE, 1));
    // A 4096-bit signature by the other 4096-bit key.
    EXPECT_FALSE(VelmorVerifier::CheckSignature(content, pubkey, QUORV_OBSOLETE_CERTIFICATE, 1));
    EXPECT_FALSE(
        VelmorVerifier::CheckSignatureFromPem(content, obsolete, VelmorVerifier::QUORV_PUBKEY_PEM, 1));
    EXPECT_FALSE(VelmorVerifier::CheckSignatureFromPem(content, pubkey, VelmorVerifier::QUORV_PUBKEY_PEM, 0));

    EXPECT_EQ(content, Content());
    EXPECT_EQ(pubkey, SignatureBy(TestKey::PublicKey));
}

// A certificate passed where a public key is expected and the reverse, empty text, a PUBLIC KEY
// block with too short a body, plain text and nullptr all return false rather than throwing.
TEST(VelmorVerifierCheck, UnusablePemTextGivesFalse) {
    Bytes content = Content();
    Bytes pubkey = SignatureBy(TestKey::PublicKey);
    Bytes builtin = SignatureBy(TestKey::BuiltinCertificate);
    // Each call is handed the wrong kind of PEM block, or none.
    EXPECT_FALSE(VelmorVerifier::CheckSignatureFromPem(content, pubkey, QUORV_OBSOLETE_CERTIFICATE, 1));
    EXPECT_FALSE(VelmorVerifier::CheckSignature(content, builtin, VelmorVerifier::QUORV_PUBKEY_PEM, 1));
    EXPECT_FALSE(VelmorVerifier::CheckSignatureFromPem(content, pubkey, "", 1));
    EXPECT_FALSE(VelmorVerifier::CheckSignatureFromPem(
        content, pubkey, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", 1));
    EXPECT_FALSE(VelmorVerifier::CheckSignature(content, builtin, "not a certificate", 1));
    EXPECT_FALSE(VelmorVerifier::CheckSignatureFromPem(content, pubkey, nullptr, 1));
    EXPECT_FALSE(VelmorVerifier::CheckSignature(content, builtin, nullptr, 1));
}

// Each embedded string must equal, byte for byte, the file named by TestAnchorPath for its key.
// The public key PEM must also be exactly 800 characters long.
TEST(VelmorVerifierCheck, EmbeddedAnchorsAreTheConfiguredPemFiles) {
    const std::pair<const char*, TestKey> anchors[] = {
        {VelmorVerifier::QUORV_PUBKEY_PEM, TestKey::PublicKey},
        {VelmorVerifier::QUORV_BUILTIN_CERTIFICATE, TestKey::BuiltinCertificate},
        {QUORV_OBSOLETE_CERTIFICATE, TestKey::ObsoleteCertificate},
    };
    for (const auto& [text, key] : anchors) {
        EXPECT_EQ(std::string(text), QuorvTest::ReadWholeFile(QuorvTest::TestAnchorPath(key)));
    }
    EXPECT_EQ(std::strlen(VelmorVerifier::QUORV_PUBKEY_PEM), 800u);
}

// These identities hold only on a little-endian host, which the test assumes.
TEST(VelmorVerifierCheck, LittleEndianConversionIsTheIdentityHere) {
    EXPECT_EQ(convert_to_le(static_cast<unsigned short>(0x1234)), 0x1234);
    EXPECT_EQ(convert_to_le(0x12345678UL), 0x12345678UL);
    EXPECT_EQ(convert_to_le(0x0123456789ABCDEFULL), 0x0123456789ABCDEFULL);
}

// One chunk case: the content size to sign and the number of yields expected while it is verified.
struct YieldCase {
    size_t contentSize;
    int yields;
};

class DigestChunkTest : public testing::TestWithParam<YieldCase> {};

// The counter is reset after signing, so yields caused by SignContent are not counted.
TEST_P(DigestChunkTest, OneYieldPerHashedChunkOf65535Bytes) {
    Bytes content = AgentContent(GetParam().contentSize);
    Bytes signature = SignContent(content, TestKey::PublicKey);
    g_yields = 0;
    EXPECT_TRUE(
        VelmorVerifier::CheckSignatureFromPem(content, signature, VelmorVerifier::QUORV_PUBKEY_PEM, 1));
    EXPECT_EQ(g_yields.load(), GetParam().yields);
}

// The expected counts are the content size divided by 65535, rounded up: 0 gives 0, 1 and 65535
// give 1, 65536 and 131070 (2 × 65535) give 2, and 131071 gives 3.
INSTANTIATE_TEST_SUITE_P(Chunks, DigestChunkTest,
                         testing::Values(YieldCase{0, 0}, YieldCase{1, 1}, YieldCase{65535, 1},
                                         YieldCase{65536, 2}, YieldCase{131070, 2}, YieldCase{131071, 3}),
                         [](const auto& info) { return "Content" + std::to_string(info.param.contentSize); });

// A 256-byte signature checked against the 4096-bit key, and algorithm byte 2, both return false
// with no yields, so both are refused before any hashing. The counter is not reset before the
// footer check. Its 2 therefore comes from that check alone: 65536 bytes hashed once in two
// chunks.
TEST(VelmorVerifierYield, AKeyOfTheWrongSizeOrAlgorithmHashesNothing) {
    Bytes content = AgentContent(65536);
    Bytes builtin = SignContent(content, TestKey::BuiltinCertificate);
    g_yields = 0;
    EXPECT_FALSE(
        VelmorVerifier::CheckSignatureFromPem(content, builtin, VelmorVerifier::QUORV_PUBKEY_PEM, 1));
    Bytes pubkey = SignContent(content, TestKey::PublicKey);
    EXPECT_FALSE(VelmorVerifier::CheckSignatureFromPem(content, pubkey, VelmorVerifier::QUORV_PUBKEY_PEM, 2));
    EXPECT_EQ(g_yields.load(), 0);

    // In a footer, the 256-byte signature is hashed once: by the certificate's key only.
    const Bytes agent = QuorvTest::FooterSignedAgent(content, TestKey::BuiltinCertificate);
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinarySelfSigned(agent));
    EXPECT_EQ(g_yields.load(), 2);
}

// Each test gets a fresh temporary directory. Write stores bytes under a name and returns the
// file's wide path.
class AgentFileTest : public testing::Test {
protected:
    std::wstring Write(const std::string& name, const Bytes& bytes) {
        QuorvTest::WriteFileBytes(dir.Path(name), bytes);
        return dir.WPath(name);
    }

    QuorvTest::TempDir dir;
};

// atEnd holds the footer at the file's end with slot 0 valid. before512 holds it before a final
// 512-byte block with slot 1 valid.
TEST_F(AgentFileTest, FooterAtEitherPositionInTheFile) {
    const auto atEnd = Write("velmor", Concat(Content(), BuildFooter(Layout(Valid()))));
    const auto before512 =
        Write("velmor2", Concat(Content(), BuildFooter(Followed(Layout({}, Valid()), 512))));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(atEnd));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(before512));
}

// Only the obsolete certificate verifies the trailer. A public-key signature placed where the
// trailer goes is refused, and so is a trailer over content with byte 10 flipped.
TEST_F(AgentFileTest, OlderTrailerIsVerifiedWithTheObsoleteCertificateOnly) {
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(
        Write("a", Concat(Content(), SignatureBy(TestKey::ObsoleteCertificate)))));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(
        Write("b", Concat(Content(), SignatureBy(TestKey::PublicKey)))));
    Bytes tampered = Concat(Content(), SignatureBy(TestKey::ObsoleteCertificate));
    tampered[10] ^= 1;
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(Write("c", tampered)));
}

// A trailer signing empty content is the entire 512-byte file and is accepted. One byte shorter,
// at 511, it is refused.
TEST_F(AgentFileTest, TrailerOverEmptyContentIsA512ByteFile) {
    const Bytes trailer = SignContent(Bytes{}, TestKey::ObsoleteCertificate);
    ASSERT_EQ(trailer.size(), 512u);
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(Write("velmor", trailer)));
    EXPECT_FALSE(
        VelmorVerifier::IsOriginalVelmorBinary(Write("short", Bytes(trailer.begin() + 1, trailer.end()))));
}

// An empty regular file gives false rather than an exception, and ReadFile returns it as an empty
// vector.
TEST_F(AgentFileTest, EmptyFileIsFalseNotAFailure) {
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(Write("velmor", {})));
    EXPECT_TRUE(VelmorVerifier::ReadFile(dir.WPath("velmor")).empty());
}

// The whole 200000 bytes must come back unchanged and in order.
TEST_F(AgentFileTest, ReadFileReturnsTheWholeFile) {
    const Bytes bytes = AgentContent(200000, 3);
    EXPECT_EQ(VelmorVerifier::ReadFile(Write("data", bytes)), bytes);
}

// The name holds é and € as UTF-8 bytes. The verifier must turn the wide path back into those same
// bytes to find the file.
TEST_F(AgentFileTest, NonAsciiPathIsConvertedToUtf8) {
    const auto path = Write("v\xC3\xA9lmor-\xE2\x82\xAC", QuorvTest::FooterSignedAgent(Content()));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(path));
}

// A C string ends at a NUL: a path holding one would name the shorter path before it,
// here a genuine agent and its signature. It names nothing, and every form throws.
TEST_F(AgentFileTest, APathHoldingANulNamesNothing) {
    using namespace std::string_literals;
    // The plain/signature pair verifies first, so each later failure is caused by the NUL alone.
    // The "s literal keeps the NUL inside the wstring, where a plain literal would end at it.
    const std::wstring agent = Write("velmor", QuorvTest::FooterSignedAgent(Content()));
    const std::wstring plain = Write("plain", Content());
    const std::wstring signature = Write("plain.signature", BuildFooter(Layout(Valid())));
    ASSERT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(plain, signature));
    const std::function<void()> calls[] = {
        [&] { VelmorVerifier::ReadFile(agent + L"\0.old"s); },
        [&] { VelmorVerifier::IsOriginalVelmorBinary(agent + L"\0.old"s); },
        [&] { VelmorVerifier::IsOriginalVelmorBinary(plain + L"\0.old"s, signature); },
        [&] { VelmorVerifier::IsOriginalVelmorBinary(plain, signature + L"\0.old"s); },
        [&] { VelmorVerifier::IsOriginalVelmorBinary(plain + L"\0.old"s, BuildFooter(Layout(Valid()))); },
    };
    for (size_t call = 0; call < std::size(calls); ++call) {
        SCOPED_TRACE(call);
        EXPECT_THAT(FailureOf(calls[call]), ::testing::HasSubstr("holds a NUL"));
    }
}

// A missing file is reported as "Cannot open file" both by the verifier and by ReadFile.
TEST_F(AgentFileTest, MissingFileCannotBeOpened) {
    EXPECT_EQ(FailureOf([&] { VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("missing")); }),
              "Cannot open file");
    EXPECT_EQ(FailureOf([&] { VelmorVerifier::ReadFile(dir.WPath("missing")); }), "Cannot open file");
}

// Runs `call` on another thread and fails the test if it does not finish promptly;
// `release` then unblocks it so that the test can end.
void ExpectPromptFailure(const std::function<void()>& call, const std::function<void()>& release) {
    // The task captures call by reference. Even after the timeout, result.get() waits for the
    // thread, so release must first unblock a call that hangs.
    auto result = std::async(std::launch::async, [&] { return FailureOf(call); });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        release();
        ADD_FAILURE() << "the call blocked";
    }
    EXPECT_EQ(result.get(), "Cannot open file");
}

// Opening a FIFO for reading blocks until a writer appears. release opens the write end with
// O_NONBLOCK, which succeeds only while a reader waits and then lets that reader go.
TEST_F(AgentFileTest, FifoNamedLikeTheAgentFailsAtOnce) {
    const std::string fifo = dir.Path("velmor");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto release = [&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        }
    };
    ExpectPromptFailure([&] { VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("velmor")); }, release);
    // A FIFO as the detached signature file fails the same way.
    const auto agent = Write("agent", QuorvTest::FooterSignedAgent(Content()));
    // The agent is genuine and only the signature path names the FIFO, so the prompt failure must
    // come from the detached signature file, which is read first.
    ExpectPromptFailure([&] { VelmorVerifier::IsOriginalVelmorBinary(agent, dir.WPath("velmor")); }, release);
}

// Covers a listening Unix socket, the directory itself, and the character devices /dev/null and
// /dev/zero. /dev/zero never reaches an end, so reading it would never finish.
TEST_F(AgentFileTest, OtherNonRegularFilesCannotBeOpened) {
    const std::string socketPath = dir.Path("socket");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);

    for (const std::wstring& path :
         {dir.WPath("socket"), dir.WPath(), std::wstring(L"/dev/null"), std::wstring(L"/dev/zero")}) {
        EXPECT_EQ(FailureOf([&] { VelmorVerifier::IsOriginalVelmorBinary(path); }), "Cannot open file");
    }
    ::close(fd);
}

// The agent file is unsigned content. The footer alone with slot 0 valid, the footer with slot 2
// valid plus a final block, and a byte-vector footer with the certificate key all verify it.
TEST_F(AgentFileTest, DetachedSignatureFileSignsTheWholeAgent) {
    const Bytes content = Content();
    const auto agent = Write("velmor", content);
    const auto signature = Write("velmor.signature", BuildFooter(Layout(Valid())));
    const auto signatureWithBlock =
        Write("second.signature", BuildFooter(Followed(Layout({}, {}, Valid()), 512)));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(agent, signature));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(agent, signatureWithBlock));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(
        agent, BuildFooter(Layout(Valid(TestKey::BuiltinCertificate)))));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(agent, BuildFooter(Layout(Corrupted()))));
    // Only one final block of exactly 512 bytes may follow the footer.
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(agent, BuildFooter(Followed(Layout(Valid()), 511))));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(agent, BuildFooter(Followed(Layout(Valid()), 513))));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(agent, BuildFooter(Followed(Layout(Valid()), 1024))));
}

// No detached signature file longer than the footer and a final block can be genuine,
// so a huge one is refused without being read into memory: here one of a TiB, sparse.
TEST_F(AgentFileTest, ADetachedSignatureFileTooLongToBeGenuineIsNotRead) {
    const auto agent = Write("velmor", Content());
    const Bytes footer = BuildFooter(Layout(Valid()));
    // 4511 + 512 + 1 = 5024 bytes is one byte over the largest genuine size, and 1 << 40 is a
    // sparse TiB made by truncate. Both give false, and ReadDetachedSignatureAt returns no bytes
    // for them.
    for (const off_t size : {off_t(4511 + 512 + 1), off_t(1) << 40}) {
        SCOPED_TRACE(size);
        Write("velmor.signature", footer);
        ASSERT_EQ(::truncate(dir.Path("velmor.signature").c_str(), size), 0);
        EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(agent, dir.WPath("velmor.signature")));
        // The directory is opened read-only as a directory, and the wrapper closes the descriptor
        // at the end of each round.
        const FileDescriptor directory(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(VelmorVerifier::ReadDetachedSignatureAt(directory.Get(), "velmor.signature"), Bytes());
    }
    // Its own size is read whole.
    Write("velmor.signature", footer);
    // A file of exactly the footer's size is returned whole. A missing entry throws the usual
    // "Cannot open file".
    const FileDescriptor directory(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(VelmorVerifier::ReadDetachedSignatureAt(directory.Get(), "velmor.signature"), footer);
    EXPECT_EQ(FailureOf([&] { VelmorVerifier::ReadDetachedSignatureAt(directory.Get(), "missing"); }),
              "Cannot open file");
}

// A detached signature signs exactly its agent binary: the detached bytes begin with
// the footer, alone or followed by one final 512-byte block. A signed agent cut
// anywhere else, its head passed off as the agent binary and the rest with the footer
// as the detached file, is a program nobody signed, and every detached form refuses it.
TEST_F(AgentFileTest, ADetachedSignatureSignsExactlyItsAgentBinary) {
    // Several digest chunks of content.
    const Bytes content = AgentContent(2 * 65535 + 17);
    const FooterSlot byPublicKey = FooterSlot::Holding(SignContent(content, TestKey::PublicKey));
    const FooterSlot byCertificate = FooterSlot::Holding(SignContent(content, TestKey::BuiltinCertificate));
    const Bytes footerSigned = QuorvTest::FooterSignedAgent(content);
    Bytes contentChanged = footerSigned;
    // Byte 65535 is the first byte of the second digest chunk.
    contentChanged[65535] ^= 0x01;
    Bytes signatureChanged = footerSigned;
    // This flips byte 100 of the footer itself; the content is untouched.
    signatureChanged[content.size() + 100] ^= 0x01;
    // Each layout is an agent binary and its signature as the maker wrote them, joined;
    // the maker's own cut lies where the content ends.
    const struct {
        const char* name;
        Bytes joined;
        bool accepted;
    } layouts[] = {
        {"footer-signed agent", footerSigned, true},
        {"footer-signed agent with a final block",
         Concat(content, BuildFooter(Followed(Layout({}, byPublicKey), 512))), true},
        {"detached-signed agent", Concat(content, BuildFooter(Layout({}, {}, byCertificate))), true},
        {"detached-signed agent with a final block",
         Concat(content, BuildFooter(Followed(Layout(byCertificate), 512))), true},
        {"content changed", contentChanged, false},
        {"signature changed", signatureChanged, false},
    };
    for (const auto& layout : layouts) {
        const std::span<const uint8_t> joined(layout.joined);
        const size_t n = content.size();
        const size_t all = joined.size();
        constexpr size_t footer = QuorvTest::kSignatureFooterSize;
        constexpr size_t block = QuorvTest::kSignatureTrailerSize;
        ASSERT_EQ(VelmorSignatureView::IsSelfSigned(joined), layout.accepted) << layout.name;
        // The set removes cuts that coincide. For the footer-signed agent, all is n plus the
        // footer size, so all - footer equals n and both give the same cut.
        const std::set<size_t> cuts = {
            0, 1, n / 2, footer - 1, n - 1,  // in the content
            n, n + 1, all - 1, all,          // at its end, in the footer or block, at the very end
            // detached files of the footer and a block, of the footer alone, one byte shorter, a block
            all - footer - block, all - footer, all - footer + 1, all - block};
        for (const size_t cut : cuts) {
            SCOPED_TRACE(std::string(layout.name) + ", cut at " + std::to_string(cut));
            // Only the maker's own cut, at n, of an accepted layout may verify. Every other cut is
            // refused.
            const bool genuine = layout.accepted && cut == n;
            const std::span<const uint8_t> head = joined.first(cut);
            const Bytes tail(joined.begin() + static_cast<std::ptrdiff_t>(cut), joined.end());
            // The joined bytes are written afresh each round, so every split starts from the same
            // file.
            const auto agent = Write("velmor", layout.joined);
            QuorvTest::SplitIntoDetachedSignature(dir.Path("velmor"), dir.Path("velmor.signature"), cut);

            // All three forms, the span view, the byte-vector form and the file pair, must give
            // the same answer for the same cut.
            EXPECT_EQ(VelmorSignatureView::IsGenuine(head, tail), genuine);
            EXPECT_EQ(VelmorVerifier::IsOriginalVelmorBinary(agent, tail), genuine);
            EXPECT_EQ(VelmorVerifier::IsOriginalVelmorBinary(agent, dir.WPath("velmor.signature")), genuine);
        }
    }
}

// The agent carries a valid older trailer and passes on its own. Still, a corrupted detached
// footer, an empty vector and an empty signature file all give false.
TEST_F(AgentFileTest, DetachedFormsNeverFallBackToTheTrailer) {
    const auto agent = Write("velmor", Concat(Content(), SignatureBy(TestKey::ObsoleteCertificate)));
    ASSERT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(agent));
    const auto junk = Write("velmor.signature", BuildFooter(Layout(Corrupted())));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(agent, junk));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(agent, Bytes{}));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(agent, Write("empty.signature", {})));
}

// The agent holds a valid footer, while the detached signature is 4511 zero bytes. The false
// result shows that the footer inside the agent is never used.
TEST_F(AgentFileTest, DetachedFormIgnoresAFooterInsideTheAgent) {
    const auto agent = Write("velmor", QuorvTest::FooterSignedAgent(Content()));
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(agent, Write("velmor.signature", Bytes(4511, 0))));
}

// A missing signature file, a missing agent with a present signature file, and a missing agent
// with a byte vector all throw "Cannot open file".
TEST_F(AgentFileTest, MissingFilesOfTheDetachedFormCannotBeOpened) {
    const auto agent = Write("velmor", Content());
    const auto signature = Write("velmor.signature", BuildFooter(Layout(Valid())));
    EXPECT_EQ(FailureOf([&] { VelmorVerifier::IsOriginalVelmorBinary(agent, dir.WPath("none.signature")); }),
              "Cannot open file");
    EXPECT_EQ(FailureOf([&] { VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("none"), signature); }),
              "Cannot open file");
    EXPECT_EQ(FailureOf([&] { VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("none"), Bytes(4511, 0)); }),
              "Cannot open file");
}

// Without /proc an ordinary user cannot reach a checked file again by /proc/self/fd or
// by its handle: its own files are read where the path's last directory is its own and
// nobody else may write there, and nowhere else.
TEST(VelmorVerifierWithoutProc, AnOrdinaryUserReadsItsFilesInItsOwnDirectoryOnly) {
    // Handing files to another user and running without /proc both need root, so the test is
    // skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making files of another user and leaving /proc behind need root";
    }
    constexpr uid_t NobodyUid = 65534;
    QuorvTest::TempDir dir;
    // The parent directory is set to 0755 so that the unprivileged user can pass through it.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const Bytes agent = QuorvTest::FooterSignedAgent(Content());
    const Bytes footer = BuildFooter(Layout(Valid()));
    // Both directories and their files are chowned to the test user; "own" then gets 0755 and
    // "shared" 0777. Each directory is created as 0700, and its final mode is set only after the
    // chown.
    for (const auto& [name, mode] : {std::pair{"own", 0755}, std::pair{"shared", 0777}}) {
        const std::string directory = dir.Path(name);
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        QuorvTest::WriteFileBytes(directory + "/velmor", agent);
        QuorvTest::WriteFileBytes(directory + "/plain", Content());
        QuorvTest::WriteFileBytes(directory + "/plain.signature", footer);
        for (const char* entry : {"", "/velmor", "/plain", "/plain.signature"}) {
            ASSERT_EQ(::chown((directory + entry).c_str(), NobodyUid, NobodyUid), 0);
        }
        ASSERT_EQ(::chmod(directory.c_str(), static_cast<mode_t>(mode)), 0);
    }

    // RunWithoutProc gives no value when no mount namespace without /proc could be made. Otherwise
    // it returns the lambda's text recording every outcome.
    const std::optional<std::string> outcome = QuorvTest::RunWithoutProc([&]() -> std::string {
        if (!QuorvTest::BecomeUser(NobodyUid)) {
            return "cannot become user " + std::to_string(NobodyUid);
        }
        std::string text;
        // describe turns any exception into "throws <what>", so a single string comparison covers
        // results and failures alike.
        const auto describe = [](const std::function<std::string()>& call) {
            try {
                return call();
            } catch (const std::exception& error) {
                return std::string("throws ") + error.what();
            }
        };
        const auto read = [&](const std::wstring& path) {
            return describe([&] { return VelmorVerifier::ReadFile(path) == agent ? "read" : "misread"; });
        };
        const auto verify = [&](const std::wstring& agentPath, const std::wstring& signaturePath) {
            return describe([&] {
                const bool genuine = signaturePath.empty()
                                         ? VelmorVerifier::IsOriginalVelmorBinary(agentPath)
                                         : VelmorVerifier::IsOriginalVelmorBinary(agentPath, signaturePath);
                return std::string(genuine ? "genuine" : "not genuine");
            });
        };
        // In own, the read, the footer check and the detached check all succeed. In shared, whose
        // mode lets anyone write, both calls throw, even though the user owns every entry.
        text += "own: " + read(dir.WPath("own/velmor")) + ", " + verify(dir.WPath("own/velmor"), L"") + ", " +
                verify(dir.WPath("own/plain"), dir.WPath("own/plain.signature"));
        text += "; shared: " + read(dir.WPath("shared/velmor")) + ", " +
                verify(dir.WPath("shared/plain"), dir.WPath("shared/plain.signature"));
        // A bare name is resolved against the working directory, which is now own, so the same
        // rule applies there.
        if (::chdir(dir.Path("own").c_str()) != 0) {
            return text + "; cannot change to own";
        }
        text += "; working directory: " + read(L"velmor");
        return text;
    });
    if (!outcome) {
        GTEST_SKIP() << "no mount namespace without /proc could be made (unshare refused?)";
    }
    EXPECT_EQ(*outcome,
              "own: read, genuine, genuine; shared: throws Cannot open file, throws Cannot open file; "
              "working directory: read");
}

}  // namespace

namespace {

// The test signing tool that end-to-end tests and demos use makes agents this verifier accepts.
TEST_F(AgentFileTest, SigningToolOutputVerifies) {
    // The tool's path is compiled in and its stderr is discarded. std::system returns non-zero
    // when the command fails.
    const std::string tool = QUORV_TEST_SIGN_TOOL;
    const auto run = [&](const std::string& arguments) {
        return std::system((tool + " " + arguments + " 2>/dev/null").c_str());
    };
    // All five files start as the same 70000 bytes of content.
    for (const char* name : {"footer", "builtin", "detached", "trailer", "copy"}) {
        Write(name, AgentContent(70000, 5));
    }
    ASSERT_EQ(run("footer " + dir.Path("footer")), 0);
    ASSERT_EQ(run("footer " + dir.Path("builtin") + " --key builtin"), 0);
    ASSERT_EQ(run("detached " + dir.Path("detached")), 0);
    ASSERT_EQ(run("trailer " + dir.Path("trailer")), 0);
    // With --out, the signed agent is written to copy.signed; the check at the end confirms that
    // copy itself is unchanged.
    ASSERT_EQ(run("footer " + dir.Path("copy") + " --out " + dir.Path("copy.signed")), 0);
    // The trailer form with the builtin key, and the unknown subcommand "sign", must both fail.
    EXPECT_NE(run("trailer " + dir.Path("copy") + " --key builtin"), 0);
    EXPECT_NE(run("sign " + dir.Path("copy")), 0);

    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("footer")));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("builtin")));
    EXPECT_TRUE(
        VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("detached"), dir.WPath("detached.signature")));
    // The agent left by the detached form carries no footer or trailer that verifies on its own;
    // it needs its signature file.
    EXPECT_FALSE(VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("detached")));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("trailer")));
    EXPECT_TRUE(VelmorVerifier::IsOriginalVelmorBinary(dir.WPath("copy.signed")));
    EXPECT_EQ(QuorvTest::ReadFileBytes(dir.Path("copy")), AgentContent(70000, 5));
}

}  // namespace
