#pragma once

#include <QList>
#include <QtGlobal>

// The broadcast server's rate control: from the viewers' recent loss, a new target bitrate for the
// encoder, a parity group size for the multicast stream and a pacing rate for the media sender. A
// pure function of its inputs, so that every rule can be checked without a network. All bitrates
// are in kbit/s.
namespace LbxDemoRateControl
{

constexpr int FloorKbps = 300;
constexpr qint64 ReportMaxAgeMs = 3999;
constexpr qint64 TcpGraceMs = 10000;
constexpr double TcpLossManyStalls = 0.21;
constexpr double TcpLossOneStall = 0.11;
constexpr int TcpDroppableSkipsLimit = 9;
constexpr double Percentile = 0.8;
constexpr int LossGroupSize = 5;
constexpr int CleanGroupSize = 10;
constexpr int PacingFactor = 3;

struct Viewer
{
    bool tcp = false;
    double lossFraction = 0.0;
    // 0 = no report yet.
    qint64 lastReportMs = 0;
    qint64 joinedMs = 0;
    int stalls = 0;
    int droppableSkips = 0;
};

struct Inputs
{
    qint64 nowMs = 0;
    // Joined viewers only.
    QList<Viewer> viewers;
    int targetKbps = 0;
    int bitrateKbps = 0;
    int maxBitrateKbps = 0;
    int goodPeriods = 0;
};

struct Decision
{
    // False: no sample or no base rate; only senderRateKbps is meaningful, target and group stay.
    bool decided = false;
    int targetKbps = 0;
    // The target differs from the input's: the capture gets it as its limit.
    bool targetChanged = false;
    int goodPeriods = 0;
    int groupSize = CleanGroupSize;
    int senderRateKbps = 0;
    // The percentile loss the decision rests on, and the samples it was taken from (ascending).
    double lossPercentile = 0.0;
    QList<double> samples;
};

// One viewer's loss sample; false when it gives none.
bool sample(const Viewer& viewer, qint64 nowMs, double& loss);
// The element ceil((n - 1) x 0.8) of the ascending samples; 0 for none.
double percentile(QList<double> samples);
Decision decide(const Inputs& inputs);

}
