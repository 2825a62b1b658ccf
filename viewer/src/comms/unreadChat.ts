// The Communication tab's unread count: messages to everyone or to this device's name; while
// the tab is open the count is stored as seen.
import { api } from "../bridge";
import { storedName } from "../mesh/identity";
import { readStored, writeStored } from "../storage";
import { countForMe } from "./chatRules";

export const SEEN_MESSAGES_KEY = "kivo-mesh-last-seen-msgs";

export async function unreadChatCount(commsOpen: boolean): Promise<number> {
  const messages = await api("get_chat", "/mesh/chat");
  const count = countForMe(Array.isArray(messages) ? messages : [], storedName());
  if (commsOpen) {
    writeStored("local", SEEN_MESSAGES_KEY, String(count));
    return 0;
  }
  const seen = Number.parseInt(readStored("local", SEEN_MESSAGES_KEY) ?? "", 10);
  return Math.max(0, count - (Number.isFinite(seen) ? seen : 0));
}
