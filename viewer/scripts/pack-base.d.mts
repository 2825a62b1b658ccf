export const DEFAULT_PACK_BASE_URL: string;
export function packBaseUrl(value?: string): string;
export function packBaseDefine(): Record<string, string>;
