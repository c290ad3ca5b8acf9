// zembrel.ax's filter in the platform's filter graph under load, as a host
// uses it: created through the module's class object, fed by the test
// source making its samples as it goes, read by the test sink checking
// every sample on arrival against a reference conversion. Nothing is kept but the
// reference's state, so a run may be as long as it needs to be.
//
// - The output type's stride record is changed through QueryAccept on the
//   filter's output pin while samples stream: every output sample must be
//   converted wholly with one record, and every input byte converted.
// - A long run with stops, pauses and runs between: every sample arrives
//   once and in order, its headers continue the clock across the state
//   changes, and at the end the module can unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module_under_test.h"
#include "stride_converter.h"
#include "test_fixture.h"
#include "test_graph.h"
#include "transport_stream.h"
#include "zembrel.h"

namespace zembrel::test {
namespace {

constexpr LONG kPacketsPerSample = 256;
constexpr LONG kSampleBytes = kPacketsPerSample * 188;
constexpr REFERENCE_TIME kSampleTime = 10'000;  // 1 ms a sample

// ------------------------------------------------------------- the stream

// Packet k of an endless program stream: a PAT and a PMT at the start of
// every sample, a PCR every 16 packets on its own PID at a bit rate that
// changes every 1000 samples (so the pace moves), and payload packets that
// carry their own number k.
void MakePacket(std::uint64_t k, BYTE* p) {
    using namespace testkit;
    const PacketHeader header{.pid = 0x0102, .continuityCounter = static_cast<std::uint8_t>(k & 0x0F)};
    const auto on = [&header](std::uint16_t pid, std::uint8_t adaptationFieldControl) {
        PacketHeader h = header;
        h.pid = pid;
        h.adaptationFieldControl = adaptationFieldControl;
        return h;
    };
    const std::uint64_t index = k % kPacketsPerSample;
    Bytes packet;
    if (index == 0) {
        packet = TsPacket(on(kPatPid, kPayloadOnly), {}, PatPayload(1, 0x0100));
    } else if (index == 1) {
        packet = TsPacket(on(0x0100, kPayloadOnly), {}, SectionPayload(PmtSection(1, 0x0101, {{0x02, 0x0102}})));
    } else if (index % 16 == 2) {
        // 27 MHz periods per packet: 1692 is 24 Mbit/s.
        const std::uint64_t perPacket = 1692 + 300 * ((k / kPacketsPerSample / 1000) % 3);
        packet = TsPacket(on(0x0101, kFieldOnly), PcrField(27'000'000 + k * perPacket, 183), {});
    } else {
        // The packet's number k in payload bytes 0 to 7, then 4 bytes 0xFF,
        // then bytes that follow from k.
        Bytes payload(184, 0xFF);
        for (std::size_t i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(k >> (56 - 8 * i));
        for (std::size_t i = 8; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(k * 7 + i + 4);
        packet = TsPacket(header, {}, payload);
    }
    std::memcpy(p, packet.data(), packet.size());
}

// Sample n of the stream: packets 256 n to 256 n + 255.
void MakeSample(std::uint64_t n, BYTE* pData) {
    for (LONG i = 0; i < kPacketsPerSample; ++i) {
        MakePacket(n * kPacketsPerSample + static_cast<std::uint64_t>(i), pData + i * 188);
    }
}

// The stream as the test source's samples: sample n of the stream, timed
// 1 ms a sample, each a sync point; the stream goes on for cSamples.
SourceOptions StreamOptions(std::uint64_t cSamples) {
    SourceOptions options;
    options.next = [cSamples](std::uint64_t n) -> std::optional<SourceSample> {
        if (n >= cSamples) return std::nullopt;
        SourceSample sample;
        sample.data.resize(kSampleBytes);
        MakeSample(n, sample.data.data());
        const REFERENCE_TIME tStart = static_cast<REFERENCE_TIME>(n) * kSampleTime;
        sample.times = std::make_pair(tStart, tStart + kSampleTime - 1);
        sample.bSyncPoint = true;
        return sample;
    };
    // A sample that is not taken with S_OK ends the run and is sent again
    // when the filter next leaves the stopped state, so every sample is
    // taken exactly once however the state changes fall.
    options.bResume = true;
    options.bEndOfStream = false;
    options.cbBuffer = kSampleBytes;
    return options;
}

// Hands every sample that reaches the sink to a check, with whether the
// pin took it (a stopped sink refuses a sample that the filter has
// converted), and keeps none.
using Check = std::function<void(IMediaSample* pSample, bool bTaken)>;

SinkOptions CheckingOptions(Check check) {
    SinkOptions options;
    options.majortype = MEDIATYPE_Stream;
    options.onReceive = std::move(check);
    options.bKeepSamples = false;
    return options;
}

// ------------------------------------------------------------ the reference

std::string Describe(const MPEG2_TRANSPORT_STRIDE& r) {
    std::ostringstream s;
    s << "{" << r.dwOffset << ", " << r.dwPacketLength << ", " << r.dwStride << "}";
    return s.str();
}

// What the checks found, written on the streaming thread and read by the
// test once the graph has stopped.
class Findings {
public:
    void Add(const std::string& finding) {
        std::lock_guard lock(m_mutex);
        if (m_findings.size() < 10) m_findings.push_back(finding);
        ++m_count;
    }
    std::string Report() {
        std::lock_guard lock(m_mutex);
        std::string report = std::to_string(m_count) + " finding(s)";
        for (const std::string& f : m_findings) report += "\n  " + f;
        return report;
    }
    bool Empty() {
        std::lock_guard lock(m_mutex);
        return m_count == 0;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_findings;
    std::size_t m_count = 0;
};

// --------------------------------------------------------------- the graph

// zembrel.ax loaded, its filter between the source and the sink in the
// platform's filter graph.
class StreamingTest : public LiveObjectsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Module.Loaded()) << "cannot load zembrel.ax";
        ASSERT_EQ(m_Module.CanUnloadNow(), S_OK);
        ComPtr<IClassFactory> pFactory;
        ASSERT_EQ(m_Module.GetClassObject(CLSID_ZembrelFilter, IID_IClassFactory,
                                          reinterpret_cast<void**>(pFactory.GetAddressOf())),
                  S_OK);
        ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IBaseFilter,
                                           reinterpret_cast<void**>(m_pFilter.GetAddressOf())),
                  S_OK);
        ASSERT_EQ(m_pFilter->FindPin(L"In", m_pFilterIn.GetAddressOf()), S_OK);
        ASSERT_EQ(m_pFilter->FindPin(L"Out", m_pFilterOut.GetAddressOf()), S_OK);
    }

    void Build(std::uint64_t cSamples, Check check) {
        m_pSource = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), {}, StreamOptions(cSamples));
        m_pSink = CTestSink::Create(CheckingOptions(std::move(check)));
        ASSERT_EQ(m_Graph.Build(m_pSource.Get(), m_pSource->OutputPin(), m_pFilter.Get(), m_pFilterIn.Get(),
                                m_pFilterOut.Get(), m_pSink.Get(), m_pSink->InputPin()),
                  S_OK);
        m_pControl = m_Graph.Control();
    }

    // Waits until the sink has taken cSamples; false after 30 s without.
    bool WaitForSink(std::uint64_t cSamples) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_pSink->m_cTaken < cSamples) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Everything released, in the order a host lets go: the module must
    // then be ready to unload.
    void TearDown() override {
        m_pControl = nullptr;
        m_Graph.Release();
        m_pFilterIn.Reset();
        m_pFilterOut.Reset();
        if (m_pFilter) {
            EXPECT_EQ(m_pFilter.Reset(), 0u);
        }
        m_pSource.Reset();
        m_pSink.Reset();
        EXPECT_EQ(m_Module.CanUnloadNow(), S_OK) << "objects of zembrel.ax left behind";
    }

    ModuleUnderTest m_Module;
    ComPtr<IBaseFilter> m_pFilter;
    ComPtr<IPin> m_pFilterIn;
    ComPtr<IPin> m_pFilterOut;
    ComPtr<CTestSource> m_pSource;
    ComPtr<CTestSink> m_pSink;
    CTestGraph m_Graph;
    IMediaControl* m_pControl = nullptr;  // the graph's
};

TEST_F(StreamingTest, RecordChangedThroughQueryAcceptWhileStreaming) {
    // Records that the buffers of 256 default strides (49,152 bytes) serve,
    // each filling its strides whole so that every output byte is written:
    // the sample's 48,128 bytes as 256, 512 or 1024 packets. Each must be
    // agreed to, and each sample laid out by exactly one of them; a sample
    // in another record than the one before carries its type, no other
    // sample carries one.
    const std::array<MPEG2_TRANSPORT_STRIDE, 4> kServed{{
        {4, 188, 192},
        {0, 188, 188},
        {2, 94, 96},
        {1, 47, 48},
    }};
    // Records that do not fit those buffers (256 strides of 200 or 384
    // bytes) or their own strides: taking one over would leave packets
    // unconverted or write past a stride, so each must be refused.
    const std::array<MPEG2_TRANSPORT_STRIDE, 3> kRefused{{
        {4, 188, 200},
        {8, 376, 384},
        {4, 188, 191},
    }};
    std::vector<MPEG2_TRANSPORT_STRIDE> candidates(kServed.begin(), kServed.end());
    candidates.insert(candidates.end(), kRefused.begin(), kRefused.end());

    std::vector<CMediaType> types;
    for (const MPEG2_TRANSPORT_STRIDE& r : candidates) types.push_back(StrideType(r));

    constexpr std::uint64_t kSamples = 1000;
    Findings findings;
    std::vector<std::uint64_t> samplesPerRecord(candidates.size());
    CStrideConverter reference;  // the state after the samples so far
    CStrideConverter trial;      // one record tried from there
    ConversionState matchedState;
    std::vector<BYTE> input(kSampleBytes);
    std::vector<BYTE> expected;
    std::uint64_t n = 0;
    std::size_t previous = 0;  // the record of the sample before: the default at first
    bool bLost = false;  // the reference lost track: later samples go unchecked
    Build(kSamples, [&](IMediaSample* pSample, bool bTaken) {
        if (bLost) return;
        if (!bTaken) {
            findings.Add("sample " + std::to_string(n) + " refused by the running sink");
            return;
        }
        BYTE* pData = nullptr;
        pSample->GetPointer(&pData);
        const LONG cbData = pSample->GetActualDataLength();
        MakeSample(n++, input.data());
        // Every record that could have laid the sample out, with all of
        // its input converted; exactly one may match it byte for byte.
        std::vector<std::size_t> matched;
        for (std::size_t r = 0; r < candidates.size(); ++r) {
            const MPEG2_TRANSPORT_STRIDE& record = candidates[r];
            const LONG count = kSampleBytes / static_cast<LONG>(record.dwPacketLength);
            if (cbData != count * static_cast<LONG>(record.dwStride)) continue;
            expected.assign(static_cast<std::size_t>(cbData), 0);
            trial.SetConversionState(reference.GetConversionState());
            trial.ConvertPackets(record, input.data(), expected.data(), count);
            if (std::memcmp(expected.data(), pData, expected.size()) != 0) continue;
            if (matched.empty()) matchedState = trial.GetConversionState();
            matched.push_back(r);
        }
        if (matched.size() != 1) {
            findings.Add("sample " + std::to_string(n - 1) + " (" + std::to_string(cbData) + " bytes) is laid out by " +
                         std::to_string(matched.size()) + " of the records: packets lost, mixed or ambiguous;"
                         " the samples after it were not checked");
            bLost = true;
            return;
        }
        ++samplesPerRecord[matched.front()];
        reference.SetConversionState(matchedState);
        AM_MEDIA_TYPE* pType = nullptr;
        const bool bTyped = pSample->GetMediaType(&pType) == S_OK && pType != nullptr;
        const bool bTypeRight = !bTyped || CMediaType(*pType) == types[matched.front()];
        DeleteMediaType(pType);
        if (bTyped != (matched.front() != previous) || !bTypeRight) {
            findings.Add("sample " + std::to_string(n - 1) + (bTyped ? " carries " : " carries no ") +
                         (bTypeRight ? "" : "another ") + "type, going from " + Describe(candidates[previous]) +
                         " to " + Describe(candidates[matched.front()]));
        }
        previous = matched.front();
        // The sink asks too, from the streaming thread as a downstream
        // filter does, each record in turn: every record then comes up
        // however the test thread below is scheduled, which races these.
        m_pFilterOut->QueryAccept(&types[static_cast<std::size_t>(n % types.size())]);
    });

    ASSERT_TRUE(SUCCEEDED(m_pControl->Run()));
    std::vector<std::uint64_t> acceptedPerRecord(candidates.size());
    std::vector<std::uint64_t> refusedPerRecord(candidates.size());
    for (std::size_t i = 0; m_pSink->m_cTaken.load() < kSamples && m_pSource->Refused() == 0; ++i) {
        const std::size_t r = i % candidates.size();
        (m_pFilterOut->QueryAccept(&types[r]) == S_OK ? acceptedPerRecord : refusedPerRecord)[r]++;
        // The thread gives way after a record that moves on each round, so
        // that the record agreed last when the streaming thread takes over
        // is not always the same one.
        if (i % (candidates.size() + 1) == 0) std::this_thread::yield();
    }
    ASSERT_TRUE(WaitForSink(kSamples)) << "the stream stalled after " << m_pSink->m_cTaken.load() << " samples";
    ASSERT_EQ(m_pControl->Stop(), S_OK);

    EXPECT_TRUE(findings.Empty()) << findings.Report();
    EXPECT_EQ(m_pSource->Taken(), kSamples);
    EXPECT_EQ(m_pSource->Refused(), 0u);
    std::printf("samples per record:");
    for (std::size_t r = 0; r < kServed.size(); ++r) {
        std::printf(" %s %llu", Describe(candidates[r]).c_str(), static_cast<unsigned long long>(samplesPerRecord[r]));
    }
    std::printf("\n");
    for (std::size_t r = 0; r < candidates.size(); ++r) {
        const bool bServed = r < kServed.size();
        EXPECT_EQ(bServed ? refusedPerRecord[r] : acceptedPerRecord[r], 0u)
            << Describe(candidates[r]) << (bServed ? " refused" : " accepted") << " by QueryAccept";
        if (bServed) {
            EXPECT_GT(samplesPerRecord[r], 0u)
                << "no sample laid out by " << Describe(candidates[r]) << ": the record changed too rarely";
        } else {
            EXPECT_EQ(samplesPerRecord[r], 0u) << "samples laid out by " << Describe(candidates[r]);
        }
    }
}

TEST_F(StreamingTest, SoakWithStopsPausesAndRuns) {
    // 10,000 samples of 256 packets, 2.56 million packets, with a state
    // change every 100 samples.
    constexpr std::uint64_t kSamples = 10'000;
    constexpr std::uint64_t kSamplesPerStep = 100;
    Findings findings;
    CStrideConverter reference;
    std::vector<BYTE> input(kSampleBytes);
    std::vector<BYTE> expected(kPacketsPerSample * 192);
    std::uint64_t n = 0;  // the sample expected next
    Build(kSamples, [&](IMediaSample* pSample, bool bTaken) {
        // A sample the stopped sink refused was converted all the same: it
        // is the one expected next, and the source sends it again, so the
        // clock runs on over it and the next sample repeats its packets.
        BYTE* pData = nullptr;
        pSample->GetPointer(&pData);
        MakeSample(n, input.data());
        reference.ConvertPackets(input.data(), expected.data(), kPacketsPerSample);
        if (pSample->GetActualDataLength() != static_cast<LONG>(expected.size()) ||
            std::memcmp(expected.data(), pData, expected.size()) != 0) {
            findings.Add("sample " + std::to_string(n) + (bTaken ? "" : " (refused)") +
                         " is not the next sample converted with the clock running on");
        }
        REFERENCE_TIME tStart = 0;
        REFERENCE_TIME tStop = 0;
        if (pSample->GetTime(&tStart, &tStop) != S_OK || tStart != static_cast<REFERENCE_TIME>(n) * kSampleTime) {
            findings.Add("sample " + std::to_string(n) + " carries the time of another sample");
        }
        if (bTaken) ++n;
    });

    std::mt19937 random(20261222);
    int stops = 0;
    int pauses = 0;
    ASSERT_TRUE(SUCCEEDED(m_pControl->Run()));
    for (std::uint64_t step = 1; m_pSink->m_cTaken.load() < kSamples; ++step) {
        ASSERT_TRUE(WaitForSink(std::min(kSamples, step * kSamplesPerStep)))
            << "the stream stalled after " << m_pSink->m_cTaken.load() << " samples, step " << step;
        if (m_pSink->m_cTaken.load() >= kSamples) break;
        // Somewhere inside the next sample or two, so that the changes
        // meet the stream at varying points.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        switch (step % 4) {
            case 0:  // run, pause, run
                ASSERT_TRUE(SUCCEEDED(m_pControl->Pause()));
                ++pauses;
                break;
            case 1:  // run, stop, run
                ASSERT_EQ(m_pControl->Stop(), S_OK);
                ++stops;
                break;
            case 2:  // run, stop, pause, run
                ASSERT_EQ(m_pControl->Stop(), S_OK);
                ASSERT_TRUE(SUCCEEDED(m_pControl->Pause()));
                ++stops;
                ++pauses;
                break;
            default:  // run, pause, stop, run
                ASSERT_TRUE(SUCCEEDED(m_pControl->Pause()));
                ASSERT_EQ(m_pControl->Stop(), S_OK);
                ++stops;
                ++pauses;
                break;
        }
        ASSERT_TRUE(SUCCEEDED(m_pControl->Run()));
    }
    ASSERT_EQ(m_pControl->Stop(), S_OK);

    EXPECT_TRUE(findings.Empty()) << findings.Report();
    EXPECT_EQ(m_pSink->m_cTaken.load(), kSamples);
    EXPECT_EQ(m_pSource->Taken(), kSamples);
    EXPECT_EQ(n, kSamples);
    // At most one sample in flight meets each stop.
    EXPECT_LE(m_pSink->m_cRefused.load(), static_cast<std::uint64_t>(stops));
    EXPECT_LE(m_pSource->Refused(), static_cast<std::uint64_t>(stops));
    EXPECT_GE(stops, 70);
    EXPECT_GE(pauses, 70);
    std::printf("%llu samples; %d stops, %d pauses; %llu samples refused in flight by the stopped sink, %llu by the filter\n",
                static_cast<unsigned long long>(m_pSink->m_cTaken.load()), stops, pauses,
                static_cast<unsigned long long>(m_pSink->m_cRefused.load()),
                static_cast<unsigned long long>(m_pSource->Refused() - m_pSink->m_cRefused.load()));
    // The reference ran over every sample the filter converted.
    EXPECT_EQ(reference.PacketCount(), static_cast<std::uint32_t>((kSamples + m_pSink->m_cRefused.load()) * kPacketsPerSample));
}

}  // namespace
}  // namespace zembrel::test
