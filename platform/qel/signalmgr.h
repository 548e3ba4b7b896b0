// The framework's signal manager: its thread takes SIGHUP, SIGINT, SIGQUIT and SIGTERM
// and raises the program's stop request. The stop request is process-wide.
#pragma once

class QelSignalMgr {
public:
    QelSignalMgr();
    virtual ~QelSignalMgr();

    // The signal thread (named "signal_manager" unless the caller named it): waits for one
    // of the four signals (which every other thread keeps blocked) or another stop
    // request, raises the stop request and returns.
    virtual void run();

    bool programStopRequested() const;
    void blockCallerUntilProgramStopRequested();
    // Raises the stop request (as a signal does) from any thread.
    void requestStop();

    // Blocks the four signals in the calling thread (threads made afterwards inherit it).
    static void blockSignals();
    // The process-wide stop request, for code that holds no manager.
    static bool stopRequested();
    // A descriptor that turns readable when the stop request is raised and stays so, for
    // waits on descriptors (poll it beside them with POLLIN; never read or close it); -1
    // when the system gave none, so that such waits keep to their own time-outs.
    static int stopWakeFd();
    // Waits up to seconds for the stop request; returns true when it was raised.
    static bool waitForStop(double seconds);
    // Clears the stop request and the wake descriptor (tests only).
    static void resetForTests();
};
