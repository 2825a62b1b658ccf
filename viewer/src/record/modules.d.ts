// The converter's self-contained browser build has the same interface as its package entry.
declare module "mammoth/mammoth.browser.js" {
  import mammoth from "mammoth";
  export default mammoth;
}
