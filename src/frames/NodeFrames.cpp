// The frame views each node gives, made from the node's metadata record.
#include <XnOpenNI.h>

#include "Access.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "Orvo/OpenNI/Users.hpp"
#include "errors/Check.hpp"
#include "frames/FrameMaker.hpp"
#include "nodes/MetaData.hpp"
#include "users/LiveUsers.hpp"

namespace Orvo::OpenNI {

// Each call fills the one metadata record cached for this node and overwrites the previous
// contents. The returned view takes its pixels from that record and a source naming this node, so
// a later read can detect that the node has moved on.
DepthFrame DepthGenerator::Frame() const {
    XnNodeHandle node = detail::Access::Live(*this);
    XnDepthMetaData* record = detail::RecordFor(*this, node, metaData);
    xnGetDepthMetaData(node, record);
    return detail::FrameMaker::Depth(*record, detail::FrameMaker::SourceOf(*this, node));
}

ImageFrame ImageGenerator::Frame() const {
    XnNodeHandle node = detail::Access::Live(*this);
    XnImageMetaData* record = detail::RecordFor(*this, node, metaData);
    xnGetImageMetaData(node, record);
    return detail::FrameMaker::Image(*record, detail::FrameMaker::SourceOf(*this, node));
}

LabelFrame SceneAnalyzer::Frame() const {
    XnNodeHandle node = detail::Access::Live(*this);
    XnSceneMetaData* record = detail::RecordFor(*this, node, metaData);
    xnGetSceneMetaData(node, record);
    return detail::FrameMaker::Labels(*record, detail::FrameMaker::SourceOf(*this, node));
}

// Unlike the metadata getters, the user-pixels call can fail, so its status goes through Check. It
// fills the separate pixels record, which is cached apart from the scene record used by
// SceneAnalyzer.
LabelFrame UserGenerator::UserFrame(std::uint16_t user) const {
    XnNodeHandle node = detail::LiveUsers(*this);
    XnSceneMetaData* record = detail::RecordFor(*this, node, pixels);
    detail::Check(xnGetUserPixels(node, user, record));
    return detail::FrameMaker::Labels(*record, detail::FrameMaker::SourceOf(*this, node));
}

LabelFrame UserGenerator::AllUsersFrame() const {
    // User 0 stands for every user in the framework's user-pixels call.
    return UserFrame(0);
}

}  // namespace Orvo::OpenNI
