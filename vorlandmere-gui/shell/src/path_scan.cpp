#include "vorlandmere/gui/path_scan.hpp"

#include <utility>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/tree_scan.hpp"
#include "vorlandmere/gui/worker.hpp"

namespace vorlandmere::gui {

namespace {

// The totals of the outcomes taken so far, with a progress reply every
// 64 scanned files.
class Totals {
public:
    explicit Totals(Sender<RespuestaTrabajador>& replies) : replies_(replies) {}

    void take(client::ScanOutcome outcome) {
        if (auto* s = std::get_if<client::Scanned>(&outcome)) {
            const std::string shown = utf8::decode_lossy(s->path);
            const records::ScanReport& report = s->result.report;
            if (!report.detections.empty()) {
                ++done_.con_amenaza;
                done_.amenazas.push_back(respuesta::Amenaza{shown, std::move(s->result)});
            } else if (!report.incomplete.empty() || report.timed_out) {
                done_.parciales.push_back(respuesta::Amenaza{shown, std::move(s->result)});
            }
            ++done_.analizados;
            if (done_.analizados % kProgressEvery == 0)
                (void)replies_.send(respuesta::Progreso{shown, done_.analizados, done_.con_amenaza});
        } else if (const auto* f = std::get_if<client::Failed>(&outcome)) {
            switch (f->kind) {
                // A folder that cannot be read is skipped without a trace.
                case client::Failed::Kind::Walk: break;
                case client::Failed::Kind::NoPermission: ++done_.denegados; break;
                case client::Failed::Kind::Other: ++done_.fallidos; break;
            }
        } else {
            ++done_.sin_permiso;
        }
    }

    void finish(bool stopped) {
        done_.detenido = stopped;
        (void)replies_.send(std::move(done_));
    }

private:
    Sender<RespuestaTrabajador>& replies_;
    respuesta::AnalisisTerminado done_;
};

}  // namespace

void analizar_arbol(const client::Backend& backend, Sender<RespuestaTrabajador>& replies,
                    const std::vector<std::string>& rutas, bool actuar, const PathScanHooks& hooks) {
    // The command line's walk and workers: the same queue, the same worker
    // count. Unlike the command line, a chosen link is not entered and
    // other file systems below a chosen folder are.
    client::TreeScanOptions options;
    options.act = actuar;
    options.walk.one_file_system = false;
    options.walk.follow_target_link = false;
    options.walk.homes = client::user_homes();
    options.walk.stop = hooks.parar;
    options.before_open = hooks.antes_de_abrir;
    auto scan = client::start_tree_scan(backend, rutas, std::move(options));
    if (scan.is_err()) {
        // No connection for the workers: the service went away meanwhile.
        (void)replies.send(es_conexion_perdida(scan.error()));
        return;
    }
    Totals totals(replies);
    while (auto outcome = (*scan)->results().recv()) totals.take(std::move(*outcome));
    (*scan)->join();
    totals.finish(hooks.parar && hooks.parar());
}

}  // namespace vorlandmere::gui
