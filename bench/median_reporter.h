#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

// Prints the usual table (in colour only on a terminal) and keeps the median real time of every
// repeated case, in milliseconds, for the ratios a benchmark program prints at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OutputOptions(OO_Defaults & ~OO_Color))
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name.append("/").append(run.run_name.args);
            m_medians[name] = run.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median of the case "function/arguments" ("function" for a case without arguments).
    std::optional<double> median(const std::string &name) const
    {
        const auto found = m_medians.find(name);
        return found == m_medians.end() ? std::nullopt : std::optional<double>(found->second);
    }

private:
    std::map<std::string, double> m_medians;
};
