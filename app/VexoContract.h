// The job contract with the host program VexoAnalyser: the options it passes on the command
// line, and the files through which this program reports in the job's output folder
// ("status.ini", "result.ini"; "stop" from the host).
#pragma once

#include <string>
#include <vector>

namespace vexo {

struct TVexoContract {
    bool Active = false;
    std::string JobFile;  // absolute; empty when not given
    std::string OutDir;   // absolute with a trailing '/'; empty when not given
    bool Batch = false;
    bool Setup = false;  // never true together with Batch
    int ParentPid = 0;
};

struct TVexoContractResult {
    std::string Module;
    std::string Version;
    std::string Status;
    std::string Reliability;
    std::string Warnings;
    double WavelengthNm = 0;
    double DiameterMm = 0;
    bool Surface = false;
    double RmsNm = 0;
    double PvNm = 0;
    double Strehl = 0;
    double RmsUncNm = 0;
    std::string SetFile;
    std::string WftFile;
    std::string ProtocolFile;
};

void ParseContract(TVexoContract& contract, const std::vector<std::string>& args);
// ParseContract over the process arguments 1..n (as recorded by SetContractArguments).
void ParseContractCommandLine(TVexoContract& contract);
// The process arguments, recorded once by main().
void SetContractArguments(int argc, char** argv);
const std::vector<std::string>& ContractArguments();

bool MatchOptionValue(const std::string& arg, const std::string& name, std::string& value);
void InitContractResult(TVexoContractResult& result, const std::string& module, const std::string& version);
// Empty for NaN and infinities, else general format with at most 10 significant digits.
std::string FloatToIni(double value);
bool WriteContractResult(const std::string& outDir, const TVexoContractResult& result, std::string& error);
void WriteContractStatus(const std::string& outDir, const std::string& phase, int percent,
                         const std::string& error) noexcept;
bool ContractStopRequested(const std::string& outDir);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string ContractTimeText();
// The text's lines (split at CR LF, lone CR or LF) joined by " | ": outside text never adds
// a line. Empty lines, such as the one after a final line break, are left out.
std::string JoinContractLines(const std::string& text);

}  // namespace vexo
