#include "VexoIFMain.h"

#include <QApplication>
#include <cstdio>
#include <exception>
#include <memory>

#include "IFMainFormUnit.h"
#include "VexoBatchGuard.h"
#include "VexoFormFit.h"

namespace vexo {

int VexoExitCode = 0;

TVexoCommandLine ScanCommandLine(const std::vector<std::string>& args) {
    TVexoCommandLine cmd;
    static const std::string prefix = "--test-set=";
    for (const std::string& a : args) {
        if (a.compare(0, prefix.size(), prefix) == 0)
            cmd.TestSet = a.substr(prefix.size());
        else if (a.empty() || a[0] == '-')
            continue;  // options; the contract reads its own below
        else
            cmd.Files.push_back(a);
    }
    ParseContract(cmd.Contract, args);
    return cmd;
}

TVexoStartMode ChooseStartMode(const TVexoCommandLine& cmd) {
    if (!cmd.TestSet.empty()) return smTestSet;
    if (cmd.Contract.Active) return smContract;
    if (!cmd.Files.empty()) return smFiles;
    return smEmpty;
}

void StartMode(TIFMainForm& form, const TVexoCommandLine& cmd) {
    switch (ChooseStartMode(cmd)) {
        case smTestSet:
            form.StartTestSet(cmd.TestSet);
            break;
        case smContract:
            InstallBatchGuard(cmd.Contract, "VexoIF");  // done before the window already; kept once
            form.StartContract(cmd.Contract);
            break;
        case smFiles:
            // Shown first so that the progress and status texts of the opening appear in it.
            form.ShowMainWindow();
            form.OpenFiles(cmd.Files);
            break;
        case smEmpty:
            form.ShowMainWindow();
            break;
    }
}

std::unique_ptr<TIFMainForm> CreateMainWindow(const TVexoCommandLine& cmd,
                                              const std::function<std::unique_ptr<TIFMainForm>()>& create) {
    if (ChooseStartMode(cmd) == smContract) InstallBatchGuard(cmd.Contract, "VexoIF");
    try {
        return create();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!HandleApplicationException(nullptr, error))
            std::fprintf(stderr, "VexoIF: %s\n", ExceptionMessageLine(error).c_str());
    }
    return nullptr;
}

int RunVexoIF(int argc, char** argv) {
    SetContractArguments(argc, argv);
    const TVexoCommandLine cmd = ScanCommandLine(ContractArguments());
    // The name alone: a display name set on top would be appended by X11 to every window
    // title ("... - evaluation of optics from interferograms — VexoIF").
    QApplication::setApplicationName("VexoIF");
    TVexoApplication app(argc, argv);
    VexoExitCode = 0;
    InstallFontFit();
    auto form = CreateMainWindow(cmd, [] { return std::make_unique<TIFMainForm>(); });
    if (!form) return 1;
    try {
        StartMode(*form, cmd);
    } catch (const std::exception& e) {
        form->ShowStatus(e.what());
    }
    app.exec();
    form.reset();
    return VexoExitCode;
}

}  // namespace vexo
