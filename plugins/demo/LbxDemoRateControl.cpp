/*
 * Turns viewers' loss into a new target bitrate, an FEC group size and a pacing rate. sample()
 * gives one loss value per viewer, percentile() picks the one at rank Percentile, and decide()
 * lowers, holds or raises the target by bands of that value.
 */
#include <algorithm>
#include <cmath>

#include "LbxDemoRateControl.h"

namespace LbxDemoRateControl
{

// UDP viewers give their reported loss fraction. TCP viewers always count, with a loss made up
// from stalls that stays zero during the grace period after joining.
bool sample(const Viewer& viewer, qint64 nowMs, double& loss)
{
    if (!viewer.tcp) {
        // Also a viewer that never reported (lastReportMs 0).
        if (nowMs - viewer.lastReportMs > ReportMaxAgeMs) {
            return false;
        }
        loss = viewer.lossFraction;
        return true;
    }

    loss = 0.0;
    if (nowMs - viewer.joinedMs >= TcpGraceMs) {
        if (viewer.stalls > 1) {
            loss = TcpLossManyStalls;
        } else if (viewer.stalls == 1 || viewer.droppableSkips > TcpDroppableSkipsLimit) {
            loss = TcpLossOneStall;
        }
    }
    return true;
}

double percentile(QList<double> samples)
{
    if (samples.isEmpty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    // The index rounds up and is clamped into range, so a single sample returns itself.
    const auto index = qsizetype(std::ceil(double(samples.size() - 1) * Percentile));
    return samples.at(qBound(qsizetype(0), index, samples.size() - 1));
}

Decision decide(const Inputs& inputs)
{
    Decision decision;
    decision.targetKbps = inputs.targetKbps;
    decision.goodPeriods = inputs.goodPeriods;

    for (const auto& viewer : inputs.viewers) {
        double loss = 0.0;
        if (sample(viewer, inputs.nowMs, loss)) {
            decision.samples.append(loss);
        }
    }
    std::sort(decision.samples.begin(), decision.samples.end());

    // With no samples or no usable base, nothing is decided: only the pacing rate is set, from the
    // current bitrate and at least 1 kbps.
    const auto base = inputs.targetKbps > 0 ? inputs.targetKbps : inputs.bitrateKbps;
    if (decision.samples.isEmpty() || base <= 0) {
        decision.senderRateKbps = PacingFactor * std::max(inputs.bitrateKbps, 1);
        return decision;
    }

    const auto p = percentile(decision.samples);
    const auto cap = std::max(inputs.maxBitrateKbps, FloorKbps);
    // Clamps to FloorKbps through cap. The qint64 products keep base times 105 from overflowing
    // int.
    const auto bounded = [cap](qint64 kbps) { return int(std::min<qint64>(cap, std::max<qint64>(kbps, FloorKbps))); };

    int next = 0;
    int group = CleanGroupSize;
    // Example, within bounds: base 2000 with p 0.25 gives 1600, and 0.15 gives 1840. At 0.07 the
    // target holds at 2000. Below 0.05 it rises to 2100, but only from the second good period in a
    // row.
    if (p > 0.2) {
        next = bounded(qint64(base) * 8 / 10);
        decision.goodPeriods = 0;
        group = LossGroupSize;
    } else if (p > 0.1) {
        next = bounded(qint64(base) * 92 / 100);
        decision.goodPeriods = 0;
        group = LossGroupSize;
    } else if (p >= 0.05) {
        next = bounded(base);
        group = p > 0.05 ? LossGroupSize : CleanGroupSize;
    } else {
        decision.goodPeriods += 1;
        next = decision.goodPeriods > 1 ? bounded(qint64(base) * 105 / 100) : bounded(base);
        group = CleanGroupSize;
    }

    decision.decided = true;
    decision.lossPercentile = p;
    decision.targetChanged = next != inputs.targetKbps;
    decision.targetKbps = next;
    decision.groupSize = group;
    // Pacing uses the larger of the new target and the current bitrate, leaving room while the
    // encoder still runs above a lowered target.
    decision.senderRateKbps = PacingFactor * std::max(next, inputs.bitrateKbps);
    return decision;
}

}
