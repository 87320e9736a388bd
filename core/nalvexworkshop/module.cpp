// Assembly of the module nalvexworkshop: its imports in load order, the
// error class QXModelError and the workshop class QXWorshop with its methods
// in the order of its class body.
#include <pybind11/pybind11.h>

#include <vector>

#include "bindings.hpp"
#include "constants.hpp"
#include "engine_errors.hpp"
#include "module_init.hpp"
#include "ws_common.hpp"

namespace py = pybind11;
using namespace korvel;
using namespace korvel::nalvexworkshop;

namespace {

const char *const workshop_doc =
    "Atelier de construction des réseaux de neurones moléculaires.\n\n"
    "Le constructeur fabrique le réseau élémentaire d'un atome (modèle unitaire) à partir de:\n"
    "    atoms: liste des atomes (entier: les premiers atomes de la table, texte: symboles séparés par des virgules)\n"
    "    hidden: nombre de neurones cachés par couche (moins de 1: un seul neurone linéaire)\n"
    "    maxgrade: degré maximal des atomes\n"
    "    isomer, chirality: entrées d'isomérie et de chiralité\n"
    "    connect: table de connectivité (modifiée sur place)\n"
    "    classif: sortie sigmoïde pour la classification\n"
    "    chargelist: entrées de charge (None: tirées de la table de connectivité)\n"
    "    stickerlist: entrées supplémentaires\n"
    "    outputname, modelname: noms de la sortie et du modèle\n"
    "    defaultnodevalue: ignoré\n\n"
    "Méthodes d'usage:\n"
    "    addtokenrow(lst, stickerlist, mergeisochi=True): absorbe une couche d'atomes du squelette\n"
    "    finishmodel(keepend=0, compactness=3, params=None): termine et compacte le réseau";

// The class body of QXWorshop, in definition order.
const std::vector<const char *> workshop_body = {"__init__", "finishmodel", "addtokenrow", "removeorphans",
                                                 "_specialisermodele"};

py::object import_from(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

}  // namespace

KORVEL_MODULE(nalvexworkshop, m) {
    ModuleHome::InitScope scope(home(), m);
    py::options options;
    options.disable_function_signatures();
    m.attr("StringIO") = import_from("io", "StringIO");
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("C") = py::module_::import("ferrix.ferrixconst");
    m.attr("modelWorkshop") = import_from("ferrix.util.modelworkshop", "modelWorkshop");
    m.attr("factory") = import_from("ferrix.driver", "NetworkFactory");
    m.attr("LayerData") = import_from("ferrix.ferrixrecords", "LayerData");
    m.attr("SmiToken") = import_from("korvel.core.smitokens", "SmiToken");
    for (const char *n : {"Atomes", "SmiError", "connectdef"}) m.attr(n) = import_from("korvel.core.atoms", n);
    for (const char *n : {"gradekey", "chikey", "isokey", "chargekey", "symbolFromNodeName"})
        m.attr(n) = import_from("korvel.core.qxutils", n);

    // The engine flags behind the library's style constants, as the
    // library's own binding reads them.
    ferrixnet::configure(m.attr("C"));
    capture_originals(m.attr("modelWorkshop"), import_from("ferrix.driver", "NetworkDriver"));
    ferrixnet::register_engine_errors();

    m.attr("QXModelError") = make_class(m, "QXModelError", py::make_tuple(m.attr("SmiError")));

    py::object cls = make_class(m, "QXWorshop", py::make_tuple(m.attr("modelWorkshop")), workshop_doc);
    const MethodTable templ = template_methods(), finish = finish_methods(), growth = growth_methods(),
                      specialise = specialise_methods();
    bind_methods(cls, workshop_body, {&templ, &finish, &growth, &specialise});
    // The module's own specialisation: a class that keeps it lets the row
    // absorption make its copies on the engine.
    set_original_specialise(py::getattr(cls, "_specialisermodele"));
    m.attr("QXWorshop") = cls;
}
