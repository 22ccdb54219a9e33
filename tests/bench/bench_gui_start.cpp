// orvel-gui start-up: a cold start to the first painted window, and a second start handing its
// URL to the running instance (start to exit 0). Goals: under 300 ms and under 50 ms.
//
//   build/dev/bench_gui_start [rounds]                 Qt's offscreen platform unless one is set
//   xvfb-run -a build/dev/bench_gui_start [rounds]     under a real X server
//
// Prints each figure's median (and min/max) beside a reference measured in the same run: the
// time to start and end /bin/true, the floor any process start pays here.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Figures {
    double min = 0;
    double median = 0;
    double max = 0;
};

Figures summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

void print(const char* what, const Figures& f, double goal, double reference) {
    std::printf("%-40s median %7.1f ms (min %6.1f, max %6.1f)  goal < %3.0f ms  %s  %5.1fx the reference\n", what,
                f.median, f.min, f.max, goal, f.median < goal ? "met" : "MISSED", f.median / reference);
}

QProcessEnvironment environment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    if (!env.contains("DISPLAY") && !env.contains("QT_QPA_PLATFORM")) env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

double run_to_exit(const QString& program, const QStringList& arguments, const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    process.waitForFinished(30000);
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
        std::exit(1);
    }
    return ms;
}

/// Starts an instance; gives the time to its "first paint" line (or -1).
double start_instance(QProcess& process, const QString& program, QProcessEnvironment env) {
    env.insert("ORVEL_GUI_REPORT_FIRST_PAINT", "1");
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    process.start(program, QStringList());
    QByteArray out;
    while (!out.contains("first paint\n")) {
        if (!process.waitForReadyRead(30000)) return -1;
        out += process.readAllStandardOutput();
    }
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

void stop(QProcess& process) {
    process.terminate();
    process.waitForFinished(30000);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    const QString program = QDir(QCoreApplication::applicationDirPath()).filePath("orvel-gui");
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QTemporaryDir home;
    const QProcessEnvironment env = environment(home.path());
    std::printf("platform: %s, %d rounds\n",
                env.contains("QT_QPA_PLATFORM") ? qPrintable(env.value("QT_QPA_PLATFORM"))
                                                : qPrintable("xcb on " + env.value("DISPLAY")),
                rounds);

    std::vector<double> reference;
    for (int i = 0; i < rounds; ++i) reference.push_back(run_to_exit("/bin/true", {}, env));
    const double floor = summarise(reference).median;
    std::printf("%-40s median %7.1f ms\n", "reference: start and end /bin/true", floor);

    std::vector<double> cold;
    for (int i = 0; i < rounds; ++i) {
        QProcess instance;
        const double ms = start_instance(instance, program, env);
        stop(instance);
        if (ms < 0) {
            std::fprintf(stderr, "orvel-gui never painted\n");
            return 1;
        }
        cold.push_back(ms);
    }
    print("cold start to the first painted window", summarise(cold), 300, floor);

    QProcess instance;
    if (start_instance(instance, program, env) < 0) return 1;
    std::vector<double> hand_off;
    for (int i = 0; i < rounds; ++i)
        hand_off.push_back(run_to_exit(program, {QString("orvel://bench-%1").arg(i)}, env));
    stop(instance);
    print("second start handing its URL over", summarise(hand_off), 50, floor);
    return 0;
}
