// Network engine of the modelling library: the data model of one layered
// network with shared (named) weights, every editing operation the workshops
// use, evaluation with a reverse pass, and the saved forms (binary pickle
// form, NML text, XML, C source).  Plain C++: no interpreter types, so both
// the Python face and compiled workshops link it directly.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ferrix {

// Wrong argument or impossible edit (Python face: ValueError).
struct NetError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Layer or node position out of range (Python face: IndexError).
struct NetIndexError : std::out_of_range {
    using std::out_of_range::out_of_range;
};
// Malformed or foreign binary form (Python face: ValueError).
struct FormatError : NetError {
    using NetError::NetError;
};
// Operation on a network that was released (Python face: RuntimeError).
struct ReleasedError : std::logic_error {
    using std::logic_error::logic_error;
};

enum class Activation : std::uint8_t { Linear = 0, Tanh = 1, Sigmoid = 2 };
// "" / "LINEAR" / "LIN", "TANH", "SIGMOID" (any case); NetError otherwise.
Activation parseActivation(const std::string &text);
const char *activationName(Activation a);  // "", "TANH", "SIGMOID"

// Link style flags (combine with |).
enum LinkFlags : unsigned {
    LINK_FIXED = 1u,  // constant weight, no parameter slot
    LINK_ASIS = 2u,   // value taken as given (kept through weight init)
};
// Placement flags of node and layer edits (combine with |).
enum PlaceFlags : unsigned {
    PLACE_KEEP_LINKS = 1u,  // moveNode keeps links; deletions keep parameter slots
    PLACE_FROM_END = 2u,    // layer index counted from the last layer (0 = output)
};

constexpr int BIAS_LAYER = -1;

// Sums of public style constants (whatever their values, e.g. those of
// ferrixconst: LS_FIXE + LS_TELQUEL) mapped to the union of engine flags.
class FlagMap {
public:
    FlagMap() = default;
    explicit FlagMap(const std::vector<std::pair<long long, unsigned>> &constantsAndFlags);
    // false when `sum` is no sum of the constants
    bool lookup(long long sum, unsigned &flags) const;

private:
    std::map<long long, unsigned> sums_;
};

struct Node {
    std::string name;
    std::string atom;
    Activation act = Activation::Linear;
    double value = 0.0;
    int layer = 0;  // -1 for the bias node
    bool alive = true;
    std::vector<int> parents;   // link ids arriving here
    std::vector<int> children;  // link ids leaving here
};

struct Link {
    int from = -1;
    int to = -1;
    int slot = -1;       // parameter slot of a free link, -1 when fixed
    double value = 0.0;  // weight of a fixed link
    unsigned style = 0;  // LinkFlags
    bool alive = true;
    bool fixed() const { return slot < 0; }
};

struct Param {
    std::string name;
    double value = 0.0;
    bool named = true;  // false: private slot of one unnamed link, never shared
};

struct Layer {
    std::string name;
    std::vector<int> nodes;  // node ids in position order
};

struct LayerSpec {
    std::string name;
    int index = 1;
    int length = 0;
    std::string activation;
};

// Descriptive fields of the network and of the driver that holds it.
struct Meta {
    std::string name;         // main model name
    std::string smiles;       // main model smiles
    bool doubt = false;       // main model doubt flag
    std::string drvName;      // driver name
    std::string modelName;    // driver modelName
    std::string drvSmiles;    // driver smiles
    bool drvDoubt = false;    // driver doubt flag
    bool isLinear = false;
    bool noname = false;
    long long action = 0;
    long long hidden = 0;
};

// Counts and flags a caller reads through the driver's info table.
enum class InfoKey {
    InputCount, LayerCount, LayerLength, Children, Parents,
    OutputCount, ParamCount, NodeCount, LinkCount
};

// Result of one evaluation.
struct Evaluation {
    std::vector<double> outputs;
    std::vector<double> gradient;  // d outputs[0] / d parameter slot (when asked)
};

// One network.  Value semantics: copying a Network copies the whole network
// (a cheap way to stamp out copies of a decoded template).  Node ids are
// stable for the life of the object; positions are (layer, index) with layer
// 0 the inputs, the last layer the outputs and (-1, 0) the bias node.
class Network {
public:
    // A network of `inputs` input nodes and `outputs` output nodes; without
    // `nosynapse` every input and the bias feed every output (named links).
    Network(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs,
            bool nosynapse = true);
    Network();  // one empty input layer and one empty output layer

    // ---- structure reading -------------------------------------------------
    int layerCount() const { return static_cast<int>(layers_.size()); }
    int inputCount() const {
        check();  // a released network has no input layer left
        return static_cast<int>(layers_[0].nodes.size());
    }
    int layerLength(int layer) const;
    const std::string &layerName(int layer) const;
    int nodeAt(int layer, int index) const;  // node id, bias for (-1, 0)
    int biasId() const { return bias_; }
    const Node &node(int id) const;
    Node &node(int id);  // for a change: an input reached so renews the inputs stamp
    int positionOf(int id) const;  // index of a node within its layer
    std::vector<int> nodeOrder() const;  // inputs .. outputs, bias excluded
    std::vector<std::string> inputNames() const;
    std::vector<std::string> outputNames() const;
    // A number that changes, to one no network had, whenever the inputs may
    // have changed (added, removed, moved or reached for renaming): what was
    // found of a network's inputs under one number holds for as long as it
    // reads the same, and for its copies.
    std::uint64_t inputsStamp() const { return inputsStamp_; }
    int childCount(int layer, int index) const;
    int parentCount(int layer, int index) const;
    long long info(InfoKey key, int a = 0, int b = 0) const;
    int liveLinkCount() const;
    const std::vector<Link> &links() const { return links_; }
    const Link &link(int id) const { return links_.at(id); }
    std::string linkName(int id) const;  // parameter name, "" for a fixed link

    // ---- parameters --------------------------------------------------------
    int paramCount() const { return static_cast<int>(params_.size()); }
    const std::vector<Param> &params() const { return params_; }
    std::vector<std::string> paramNames() const;
    std::vector<double> paramValues() const;
    void setParamValues(const std::vector<double> &values);
    int paramSlot(const std::string &name) const;  // -1 when absent
    void setParam(const std::string &name, double value);
    void initWeights(std::uint64_t seed, double scale = 0.0);

    // ---- editing -----------------------------------------------------------
    void addLayers(const std::vector<LayerSpec> &specs);
    void addLayer(const std::string &name, int index, int length = 0,
                  const std::string &activation = "");
    void deleteLayer(int index, unsigned place);
    void setOutputParams(const std::string &activation);
    void setActivation(int layer, const std::string &activation);
    // Link from (ol, oi) to (tl, ti): named and free when `name` is given and
    // the style is not fixed; fixed with `value` when style has LINK_FIXED;
    // free with a private slot otherwise.
    int addLink(int ol, int oi, int tl, int ti, const std::string *name, unsigned style,
                double value);
    // Links into `layer` from every node of `origin` (-2: the layer before,
    // -1: the bias alone), plus the bias when `withBias`; `named` names them
    // "<origin name>-<target name>", `fixed1` fixes them at 1.0.
    void connectLayer(int layer, int origin, bool withBias, bool named, bool fixed1);
    void isolateInput(int index);
    int deleteLink(int tl, int ti, int ol, int oi);  // links between the pair; count removed
    void moveNode(int layer, int index, int newlayer, int newindex, unsigned place);
    // The outgoing (or incoming) links of (tl, ti) move to (ol, oi).
    void mergeNode(int ol, int oi, int tl, int ti, bool outputs);
    void deleteNode(int layer, int index, unsigned place);
    // The inputs at `positions` (each once) deleted together, as deleteNode
    // with PLACE_KEEP_LINKS deletes each, in time of the inputs rather than
    // of their square (each deletion alone moves every input after it).
    void deleteInputs(const std::vector<int> &positions);
    // Merge `other` into this network; returns "" on success, else the reason.
    std::string mergeModel(const Network &other, bool inputMerge, bool byName, bool shared,
                           int layerShift);
    // The same merge with the inputs matched by the caller: input i of
    // `other` becomes this network's input at position inputs[i], or a new
    // input when it is -1.
    std::string mergeModelAt(const Network &other, const std::vector<int> &inputs, bool shared,
                             int layerShift);
    // A copy holding, of the inputs, only those at `positions` (in that
    // order), every other node, and the links between what it holds: what a
    // merge of the whole with the other inputs isolated adds, made without
    // visiting the inputs left out.
    Network withInputs(const std::vector<int> &positions) const;
    void compactParameters();  // drop unreferenced slots, renumber
    void synapseAlign();       // drop dead links, renumber, order link lists
    void organize();           // synapseAlign; deleted nodes free their texts (ids stay valid)
    void reinit();             // consistency check of the bookkeeping
    void release();            // free everything; later use throws ReleasedError
    bool released() const { return released_; }

    // ---- evaluation --------------------------------------------------------
    // Node ids in an order where every parent comes before its children.
    std::vector<int> topoOrder() const;
    Evaluation evaluate(const std::vector<double> &inputs, bool withGradient) const;
    Evaluation evaluate(const std::vector<double> &inputs, const std::vector<double> &params,
                        bool withGradient) const;

    // ---- comments, descriptive fields, settings ------------------------------
    std::vector<std::string> comments;
    Meta meta;
    std::map<long long, double> settings;  // free info entries (e.g. debug flags)

    // ---- saved forms --------------------------------------------------------
    std::string toBytes() const;                     // compact versioned, checksummed binary form
    static Network fromBytes(const std::string &data);  // FormatError when malformed or damaged
    // The network whose binary form begins at data, read without making
    // anything: its counts, the form's length, and what the network made
    // from it holds at its largest (`made`, bytes of memory), with the
    // blocks its vectors grown one item at a time leave behind (`left`: a
    // heap the allocator serves them from keeps them); false when no whole
    // form begins there (its checksum is not checked).  `spelled` is what
    // the form takes where it was found, and `text` whether it was found
    // spelled as a pickle's text (shapesInPickle), beginning at `at` there.
    struct Shape {
        std::size_t nodes = 0, links = 0, params = 0, length = 0, spelled = 0, at = 0;
        bool text = false;
        double made = 0, left = 0;
    };
    static bool shapeOfBytes(std::string_view data, Shape &shape);
    // The forms found in `data`, a pickle of networks or of objects holding
    // them (or their pickles), in their order: held as bytes (protocols 3
    // to 5), or as the latin-1 text of their bytes, which protocols 1 and 2
    // write in UTF-8 and protocol 0 raw-unicode-escaped.  The search is
    // given up, `unsearched` bytes before the end, once walks that found no
    // form went over a few times the data.
    struct PickledShapes {
        std::vector<Shape> networks;
        std::size_t unsearched = 0;
    };
    static PickledShapes shapesInPickle(std::string_view data);
    std::string toNML() const;
    std::string toXML() const;
    // C source of one model: `fn` names its function (see codegen notes).
    std::string toC(const std::string &fn, long long number) const;

private:
    void check() const;
    int newNode(const std::string &name, int layer, Activation act);
    int newSlot(const std::string *name, double value);
    int linkIds(int from, int to, const std::string *name, unsigned style, double value);
    void killLink(int id);
    // Every link of node `id` killed; its own lists go at once (each link is
    // erased from the other end only): link by link, a node of many links
    // took their square.
    void dropLinks(int id);
    void killNode(int id);
    void renumberLayers(int fromLayer);  // layer field of the nodes from that layer on
    int resolveLayer(int index, unsigned place) const;
    std::string hiddenName(const std::string &layerName, int pos) const;

    void inputsChanged();

    std::vector<Node> nodes_;
    std::vector<Link> links_;
    std::vector<Param> params_;
    // Slot of each parameter name, made when first needed: a copy cut by
    // withInputs is mostly only merged, which reads its slots in order, and
    // indexing the tens of thousands of a large hidden count doubled the
    // time of each block.  Like every other member, used from one thread
    // at a time.
    mutable std::unordered_map<std::string, int> paramIndex_;
    mutable bool paramsIndexed_ = true;
    void indexParams() const;
    std::vector<Layer> layers_;
    int bias_ = 0;
    long long anon_ = 0;
    bool released_ = false;
    std::uint64_t inputsStamp_ = 0;
};

}  // namespace ferrix
